// The record reader, and what the run does with a template it has read: it writes the record
// in both forms, completes it with a fixed outcome and reads the signed form back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "erasure_records/erasure_record_serializer.h"
#include "fuzz_check.h"
#include "reset_order/reset_job.h"
#include "reset_order/reset_outcome.h"
#include "reset_order/reset_record.h"

namespace {

using namespace tmnv;

// The view borrows the vector's bytes and is valid only while that vector lives.
std::string_view AsText(const std::vector<uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The record is taken by value because Complete modifies it in place.
void CheckCompletedRecordReadsBack(ErasureRecord record) {
  ResetJob job;
  job.ResetMethod = "Remove everything";
  const std::vector<std::string> errors{"e"};
  // A fixed outcome, so any difference in the read-back comes from the fuzzed template alone.
  const ResetOutcome outcome(UtcTime::FromParts(2026, 3, 1, 14, 30, 0),
                             UtcTime::FromParts(2026, 3, 1, 15, 0, 0), true, "C:\\", "NTFS",
                             int64_t{1} << 40, false, 4096, errors, std::nullopt);
  try {
    ResetRecord::Complete(record, job, outcome);
  } catch (const Failure& failure) {
    fuzz::ExpectKind(failure, {FailureKind::kBadJson});  // an integer canonical JSON would change
    return;
  }
  const std::vector<uint8_t> canonical = ErasureRecordSerializer::SerializeCanonical(record);
  ErasureRecord stored;
  try {
    // The canonical form must always read back; any refusal is a finding.
    stored = ErasureRecordSerializer::Deserialize(AsText(canonical));
  } catch (const Failure& failure) {
    fuzz::Stop("a completed record cannot be read back", failure.Message());
  }
  // Sequence and presence of items must match. Then either the summary counts or each entry's size
  // are compared.
  FUZZ_CHECK(stored.sequence == record.sequence, "the stored sequence differs");
  FUZZ_CHECK(stored.items.has_value() == record.items.has_value(), "the stored items differ");
  if (record.items && record.items->IsSummary()) {
    FUZZ_CHECK(stored.items->AsSummary()->count == record.items->AsSummary()->count,
               "the stored item count differs");
  } else if (record.items) {
    const auto& written = *record.items->Entries();
    const auto& read = *stored.items->Entries();
    // The sizes are compared first, so that read[i] in the loop stays in range.
    FUZZ_CHECK(written.size() == read.size(), "the stored item list differs");
    for (size_t i = 0; i < written.size(); ++i) {
      FUZZ_CHECK(written[i].size_bytes == read[i].size_bytes, "a stored item size differs");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ErasureRecord record;
  try {
    record = ErasureRecordSerializer::Deserialize(
        std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Failure& failure) {
    // The input may be refused only as kBadJson.
    fuzz::ExpectKind(failure, {FailureKind::kBadJson});
    return 0;
  }
  try {
    // A record that was read can always be written.
    ErasureRecordSerializer::SerializeCompact(record);
    ErasureRecordSerializer::SerializeCanonical(record);
  } catch (const Failure& failure) {
    fuzz::Stop("a record that was read cannot be written", failure.Message());
  }
  // The record is moved because it is not used again.
  CheckCompletedRecordReadsBack(std::move(record));
  return 0;
}
