#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tmnv {

// Internal text is UTF-8. These helpers never fail: an ill-formed sequence (including an
// encoded surrogate) becomes U+FFFD, one for each maximal ill-formed subpart.
std::string SanitizeUtf8(std::string_view text);
bool IsWellFormedUtf8(std::string_view text);

// UTF-16 in both directions; an unpaired surrogate becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// One UTF-16 code unit of a UTF-8 text, as writers that escape by code unit see it.
struct TextUnit {
  char16_t unit;
  bool ill_formed;  // U+FFFD standing for a maximal ill-formed subpart of the bytes
};

// The UTF-16 code units of a UTF-8 text. A surrogate encoded on its own in three bytes
// (ED A0..BF 80..BF, as text carried over from UTF-16 may hold it) is kept as that code unit, so
// that the caller can tell a pair from an unpaired surrogate; every other maximal ill-formed
// subpart is one U+FFFD marked as ill-formed.
std::vector<TextUnit> Utf8ToTextUnits(std::string_view text);

// Code points of a UTF-8 text (sanitised first), and one code point appended as UTF-8.
std::u32string Utf8ToCodePoints(std::string_view text);
void AppendUtf8(std::string& out, char32_t code_point);

// Culture-invariant case rules for the ASCII letters; other characters stay as they are.
std::string ToLowerAscii(std::string_view text);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);

// White space as Unicode defines it (the characters .NET's char.IsWhiteSpace accepts).
bool IsWhiteSpace(char32_t c);
std::string TrimWhiteSpace(std::string_view text);
bool IsNullOrWhiteSpace(std::string_view text);

}  // namespace tmnv
