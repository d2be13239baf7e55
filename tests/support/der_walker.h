#pragma once

// A small strict DER reader for tests that check exact encodings of certificates and signed
// data: single-byte tags, definite minimal lengths, nothing left over. Any fault throws
// std::runtime_error, which a test reports as a failure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tmnv::test {

class Der {
 public:
  // Reads exactly one element that spans all of `bytes`.
  static Der Parse(std::span<const uint8_t> bytes);

  uint8_t Tag() const { return tag_; }
  bool IsConstructed() const { return (tag_ & 0x20) != 0; }
  // The contents octets, and the whole element with tag and length.
  std::span<const uint8_t> Value() const { return value_; }
  std::span<const uint8_t> Whole() const { return whole_; }
  std::vector<uint8_t> ValueBytes() const { return {value_.begin(), value_.end()}; }
  std::vector<uint8_t> WholeBytes() const { return {whole_.begin(), whole_.end()}; }
  std::string ValueText() const { return {value_.begin(), value_.end()}; }

  // The elements inside a constructed element (also usable on an OCTET STRING or BIT STRING
  // that wraps DER; for a BIT STRING the unused-bits byte is skipped).
  std::vector<Der> Children() const;
  Der Child(size_t index) const;
  size_t ChildCount() const { return Children().size(); }

  // An OBJECT IDENTIFIER in dotted form.
  std::string Oid() const;

 private:
  uint8_t tag_ = 0;
  std::span<const uint8_t> value_;
  std::span<const uint8_t> whole_;
};

// Lower-case hexadecimal of bytes, without separators.
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace tmnv::test
