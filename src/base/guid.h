#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tmnv {

// A GUID as its 16 bytes in the order of its text form (not Windows' mixed-endian layout).
struct Guid {
  std::array<uint8_t, 16> bytes{};

  // 32 lower-case hexadecimal digits ("N")
  std::string ToCompact() const;
  // 8-4-4-4-12 lower-case with hyphens ("D")
  std::string ToHyphenated() const;
  bool IsEmpty() const;

  // Reads the hyphenated form ("D"), upper or lower case; none for any other text.
  static std::optional<Guid> ParseHyphenated(std::string_view text);

  friend bool operator==(const Guid&, const Guid&) = default;
};

}  // namespace tmnv
