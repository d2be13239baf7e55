// The canonical JSON writer and the JSON reader under it: any bytes in. The reader keeps only
// well-formed number tokens; what the writer gives is read back and gives itself again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "erasure_records/json_canonicalizer.h"
#include "fuzz_check.h"
#include "json/json_value.h"

namespace {

using namespace tmnv;

// RFC 8259: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberToken(std::string_view s) {
  // The cursor i walks s once. digits() moves past a run of digits and reports whether it took at
  // least one. Example: "-0.5e+3" takes '-', the lone '0', ".5", then "e+3", and ends at size 7.
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero is taken on its own, so "01" stops at index 1 and fails the final check.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // Requiring the whole view to be used up rejects trailing text such as "1x". An empty string
  // already fails at digits().
  return i == s.size();
}

// Recurses through array items and object members, so a number at any depth is checked.
void CheckNumbers(const json::JsonValue& value) {
  if (value.kind == json::ValueKind::kNumber) {
    FUZZ_CHECK(IsNumberToken(value.text), "a number token that is no JSON number: " + value.text);
  }
  for (const json::JsonValue& item : value.items) CheckNumbers(item);
  for (const auto& member : value.members) CheckNumbers(member.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    CheckNumbers(json::Parse(input));
  } catch (const Failure& failure) {
    // A parse may be refused only as kBadJson; any other kind stops the run.
    fuzz::ExpectKind(failure, {FailureKind::kBadJson});
  }

  std::vector<uint8_t> canonical;
  try {
    canonical = JsonCanonicalizer::Canonicalize(std::span<const uint8_t>(data, size));
  } catch (const Failure& failure) {
    // A refusal leaves nothing to read back, so the run ends cleanly.
    fuzz::ExpectKind(failure, {FailureKind::kBadFormat});
    return 0;
  }
  const std::string text(canonical.begin(), canonical.end());
  try {
    // The canonical bytes must parse and must canonicalize to themselves. A refusal of any kind
    // here is a finding.
    json::Parse(text);
    FUZZ_CHECK(JsonCanonicalizer::Canonicalize(canonical) == canonical,
               "the canonical form is no fixed point: " + text);
  } catch (const Failure& failure) {
    fuzz::Stop("the canonical form cannot be read again", failure.Message() + "\n" + text);
  }
  return 0;
}
