#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tmnv {

// One pass pattern: fills a range of a buffer with the data the pass writes.
class IFillMethod {
 public:
  virtual ~IFillMethod() = default;
  // Writes exactly `count` bytes of `buffer` from `offset` and touches no other byte. Callers
  // pass a range inside the buffer; a count of 0 or less writes nothing.
  virtual void Fill(std::span<uint8_t> buffer, int32_t offset, int32_t count) = 0;
};

// One byte value in every byte.
class FillChar final : public IFillMethod {
 public:
  // Without a value, one byte is drawn at construction from the process's shared plain
  // pseudo-random generator and kept for the life of the object.
  explicit FillChar(std::optional<uint8_t> value = std::nullopt);
  void Fill(std::span<uint8_t> buffer, int32_t offset, int32_t count) override;
  uint8_t Value() const { return value_; }

 private:
  uint8_t value_;
};

// Bytes from the platform's cryptographically strong generator, drawn anew on every call.
class FillRandom final : public IFillMethod {
 public:
  void Fill(std::span<uint8_t> buffer, int32_t offset, int32_t count) override;
};

// A pattern repeated without a break across calls: each call goes on where the previous call
// on the same object stopped, so one object's output in call order is one unbroken repetition
// across buffers, files and phases.
class FillUserPattern final : public IFillMethod {
 public:
  // An empty pattern is an argument failure ("pattern").
  explicit FillUserPattern(std::vector<uint8_t> pattern);
  void Fill(std::span<uint8_t> buffer, int32_t offset, int32_t count) override;
  int32_t Position() const { return position_; }

 private:
  std::vector<uint8_t> pattern_;
  int32_t position_ = 0;
};

}  // namespace tmnv
