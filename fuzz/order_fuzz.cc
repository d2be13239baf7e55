// The order reader: the bytes of reset-job.json, decoded as the file is (byte-order marks,
// UTF-16, UTF-32), then read as an order.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "reset_order/reset_job.h"
#include "reset_order/text_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tmnv;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const ResetJob job = ResetJob::Parse(DecodeText(bytes), "C:\\Order\\reset-job.json");
    FUZZ_CHECK(job.Version == 1, "an order of another version was read");
  } catch (const Failure& failure) {
    fuzz::ExpectKind(failure, {FailureKind::kBadJson, FailureKind::kBadData});
  }
  return 0;
}
