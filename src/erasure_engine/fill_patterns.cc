#include "erasure_engine/fill_patterns.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "base/failure.h"
#include "platform/platform.h"
#include "platform/random.h"

namespace tmnv {
namespace {

// The shared plain generator; only a FillChar without a value draws from it.
uint8_t DrawPlainByte() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(generator));
}

}  // namespace

FillChar::FillChar(std::optional<uint8_t> value) : value_(value ? *value : DrawPlainByte()) {}

void FillChar::Fill(std::span<uint8_t> buffer, int32_t offset, int32_t count) {
  if (count <= 0) return;
  std::memset(buffer.data() + offset, value_, static_cast<size_t>(count));
}

void FillRandom::Fill(std::span<uint8_t> buffer, int32_t offset, int32_t count) {
  if (count <= 0) return;
  platform::Rng().CryptoRandom(
      buffer.subspan(static_cast<size_t>(offset), static_cast<size_t>(count)));
}

FillUserPattern::FillUserPattern(std::vector<uint8_t> pattern) : pattern_(std::move(pattern)) {
  if (pattern_.empty()) {
    throw Failure(FailureKind::kArgument, "Pattern cannot be null or empty. (Parameter 'pattern')");
  }
}

void FillUserPattern::Fill(std::span<uint8_t> buffer, int32_t offset, int32_t count) {
  if (count <= 0) return;
  // Copies whole stretches of the pattern instead of one byte at a time: fill files are written
  // in 64 KiB blocks, and a per-byte modulo would cost more than the write.
  const size_t length = pattern_.size();
  uint8_t* out = buffer.data() + offset;
  size_t left = static_cast<size_t>(count);
  size_t k = static_cast<size_t>(position_);
  while (left > 0) {
    const size_t run = std::min(left, length - k);
    std::memcpy(out, pattern_.data() + k, run);
    out += run;
    left -= run;
    k = (k + run) % length;
  }
  position_ = static_cast<int32_t>(k);
}

}  // namespace tmnv
