// The canonical JSON writer: any bytes in; what comes out is read back and gives itself again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "erasure_records/json_canonicalizer.h"
#include "fuzz_check.h"
#include "json/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tmnv;
  std::vector<uint8_t> canonical;
  try {
    canonical = JsonCanonicalizer::Canonicalize(std::span<const uint8_t>(data, size));
  } catch (const Failure& failure) {
    fuzz::ExpectKind(failure, {FailureKind::kBadFormat});
    return 0;
  }
  const std::string text(canonical.begin(), canonical.end());
  try {
    json::Parse(text);
    FUZZ_CHECK(JsonCanonicalizer::Canonicalize(canonical) == canonical,
               "the canonical form is no fixed point: " + text);
  } catch (const Failure& failure) {
    fuzz::Stop("the canonical form cannot be read again", failure.Message() + "\n" + text);
  }
  return 0;
}
