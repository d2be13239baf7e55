/*
 * Turns the raw bytes of a text file into UTF-8. A leading byte-order mark selects UTF-32, UTF-16
 * or UTF-8 and is dropped, and bytes without a mark are treated as UTF-8. UTF-16 and UTF-32 are
 * decoded here, and UTF-8 goes through SanitizeUtf8. Malformed input yields U+FFFD and never a
 * failure, so the two ReadAllText overloads fail only as their platform read fails.
 */
#include "reset_order/text_file.h"

#include <cstdint>

#include "base/text.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tmnv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Converts through unsigned char so that a byte of 0x80 or more is not sign-extended before the
// shifts below.
uint32_t Byte(std::string_view bytes, size_t i) { return static_cast<unsigned char>(bytes[i]); }

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.substr(0, mark.size()) == mark;
}

std::string DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint32_t lo = Byte(bytes, i), hi = Byte(bytes, i + 1);
    // In little-endian order the second byte of each pair is the high one.
    units.push_back(static_cast<char16_t>(big_endian ? (lo << 8) | hi : (hi << 8) | lo));
  }
  std::string text = Utf16ToUtf8(units);  // unpaired surrogates become U+FFFD
  if (bytes.size() % 2 != 0) AppendUtf8(text, kReplacement);
  return text;
}

std::string DecodeUtf32(std::string_view bytes, bool big_endian) {
  std::string text;
  text.reserve(bytes.size());
  // Whole 4-byte groups only. A remainder of 1 to 3 bytes becomes a single U+FFFD, not one per
  // byte.
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
    const uint32_t b0 = Byte(bytes, i), b1 = Byte(bytes, i + 1), b2 = Byte(bytes, i + 2),
                   b3 = Byte(bytes, i + 3);
    const uint32_t cp = big_endian ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3
                                   : (b3 << 24) | (b2 << 16) | (b1 << 8) | b0;
    AppendUtf8(text, cp);  // surrogates and values above U+10FFFF become U+FFFD
  }
  if (bytes.size() % 4 != 0) AppendUtf8(text, kReplacement);
  return text;
}

}  // namespace

std::string DecodeText(std::string_view bytes) {
  using namespace std::string_view_literals;
  // UTF-32 LE before UTF-16 LE: its mark begins with the UTF-16 LE mark.
  if (StartsWith(bytes, "\xFF\xFE\x00\x00"sv)) return DecodeUtf32(bytes.substr(4), false);
  if (StartsWith(bytes, "\x00\x00\xFE\xFF"sv)) return DecodeUtf32(bytes.substr(4), true);
  if (StartsWith(bytes, "\xFF\xFE"sv)) return DecodeUtf16(bytes.substr(2), false);
  if (StartsWith(bytes, "\xFE\xFF"sv)) return DecodeUtf16(bytes.substr(2), true);
  // Text with no mark takes the same path as text with a UTF-8 mark: the bytes are sanitized as
  // UTF-8.
  if (StartsWith(bytes, "\xEF\xBB\xBF"sv)) bytes.remove_prefix(3);
  return SanitizeUtf8(bytes);
}

// The limit goes to the platform read. Decoding only happens once the read has succeeded.
std::string ReadAllText(const std::string& path, uint64_t max_bytes) {
  return DecodeText(platform::Files().ReadAllBytes(path, max_bytes));
}

std::string ReadAllText(platform::Folder& folder, std::string_view name, uint64_t max_bytes,
                        platform::EntryIdentity* read) {
  return DecodeText(folder.ReadFile(name, max_bytes, read));
}

}  // namespace tmnv
