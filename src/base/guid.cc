/*
 * Writes a GUID's 16 bytes as lower-case hexadecimal, either compact or in 8-4-4-4-12 groups, and
 * reads the grouped form back byte by byte in the same order.
 */
#include "base/guid.h"

namespace tmnv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Guid::ToCompact() const {
  std::string s;
  s.reserve(32);
  for (uint8_t b : bytes) {
    // The high nibble comes first, so the byte 0x3c gives "3c".
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string Guid::ToHyphenated() const {
  std::string c = ToCompact();
  return c.substr(0, 8) + "-" + c.substr(8, 4) + "-" + c.substr(12, 4) + "-" + c.substr(16, 4) +
         "-" + c.substr(20);
}

bool Guid::IsEmpty() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::optional<Guid> Guid::ParseHyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Guid g;
  size_t k = 0;
  // i walks the 36 characters, and every run between hyphens has even length, so each pair
  // text[i], text[i+1] lies in range and k ends at exactly 16.
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    g.bytes[k++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return g;
}

}  // namespace tmnv
