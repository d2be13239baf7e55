/*
 * Resolves a record text to a member index: trimmed, signed digit strings refused, then exact and
 * case-insensitive matching.
 */
#include "erasure_records/record_enums.h"

#include <string>

#include "base/text.h"

namespace tmnv {
namespace {

// One optional sign then at least one digit: "-12" and "+0" pass; "+" and "" do not.
bool IsSignedDigits(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<int32_t> MatchRecordEnumName(std::string_view text,
                                           const std::string_view* names, size_t count) {
  const std::string trimmed = TrimWhiteSpace(text);
  // A number names no member, not even in quotes: records carry names only.
  if (IsSignedDigits(trimmed)) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    if (trimmed == names[i]) return static_cast<int32_t>(i);
  }
  // Exact matches win first, so names differing only by case resolve exactly; otherwise the lowest
  // case-insensitive index.
  for (size_t i = 0; i < count; ++i) {
    if (EqualsIgnoreCaseAscii(trimmed, names[i])) return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

}  // namespace tmnv
