/*
 * Decodes UTF-8 one code point at a time through DecodeOne and builds every conversion on it:
 * sanitising, checking, code points, UTF-16 and the escape-oriented code units. AppendUtf8 is the
 * single encoder, and it maps surrogates and values above U+10FFFF to U+FFFD, so the text it
 * writes is well-formed. The white-space helpers decode to code points first, so a multi-byte
 * space is trimmed like an ASCII one.
 */
#include "base/text.h"

#include <cstdint>

namespace tmnv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; on an ill-formed sequence returns U+FFFD and advances past
// the maximal subpart (at least one byte).
char32_t DecodeOne(std::string_view s, size_t& i, bool& ok) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  ok = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  // lo and hi bound only the second byte: E0 needs A0 and F0 needs 90 to rule out overlong forms,
  // and F4 stops at 8F to stay below U+110000. Later bytes take 80..BF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    ok = false;
    return kReplacement;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      ok = false;
      return kReplacement;
    }
    const auto b = static_cast<uint8_t>(s[j]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // Leaves i on the offending byte so that the next call reads it afresh: E2 82 41 gives one
    // U+FFFD and then 'A'.
    if (b < l || b > h) {
      i = j;
      ok = false;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
  if (cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string SanitizeUtf8(std::string_view text) {
  // Returns the input unchanged when it is already well-formed, which saves the re-encode.
  if (IsWellFormedUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  bool ok;
  while (i < text.size()) AppendUtf8(out, DecodeOne(text, i, ok));
  return out;
}

bool IsWellFormedUtf8(std::string_view text) {
  size_t i = 0;
  bool ok;
  while (i < text.size()) {
    DecodeOne(text, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::u32string Utf8ToCodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  bool ok;
  while (i < text.size()) out.push_back(DecodeOne(text, i, ok));
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t cp : Utf8ToCodePoints(text)) {
    // Splits a supplementary code point into a pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::vector<TextUnit> Utf8ToTextUnits(std::string_view text) {
  std::vector<TextUnit> units;
  units.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Caught before DecodeOne, which would reject these bytes: ED A0 80 gives 0xD000 | 0x20 << 6 |
    // 0 = 0xD800.
    if (i + 2 < text.size() && static_cast<uint8_t>(text[i]) == 0xED &&
        static_cast<uint8_t>(text[i + 1]) >= 0xA0 && static_cast<uint8_t>(text[i + 1]) <= 0xBF &&
        static_cast<uint8_t>(text[i + 2]) >= 0x80 && static_cast<uint8_t>(text[i + 2]) <= 0xBF) {
      const auto b1 = static_cast<uint8_t>(text[i + 1]);
      const auto b2 = static_cast<uint8_t>(text[i + 2]);
      units.push_back({static_cast<char16_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F)), false});
      i += 3;
      continue;
    }
    bool ok;
    char32_t cp = DecodeOne(text, i, ok);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back({static_cast<char16_t>(0xD800 + (cp >> 10)), false});
      units.push_back({static_cast<char16_t>(0xDC00 + (cp & 0x3FF)), false});
    } else {
      // Only a replacement that DecodeOne produced is marked; a U+FFFD that is present in the text
      // is not.
      units.push_back({static_cast<char16_t>(cp), !ok});
    }
  }
  return units;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Only a high surrogate directly followed by a low one is joined; either half on its own goes
    // to AppendUtf8 unchanged.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);  // a lone surrogate becomes U+FFFD there
  }
  return out;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string TrimWhiteSpace(std::string_view text) {
  std::u32string cps = Utf8ToCodePoints(text);
  // Trims code points from both ends; text that is all blank ends with b == e and gives "".
  size_t b = 0, e = cps.size();
  while (b < e && IsWhiteSpace(cps[b])) ++b;
  while (e > b && IsWhiteSpace(cps[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) AppendUtf8(out, cps[i]);
  return out;
}

bool IsNullOrWhiteSpace(std::string_view text) {
  // Empty text yields no code points, so it counts as white space.
  for (char32_t c : Utf8ToCodePoints(text)) {
    if (!IsWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace tmnv
