/*
 * Fills a reset order's erasure-record template with what a run did, refuses the record if
 * canonical JSON would change any of its integers, names its file and signs its canonical bytes.
 * Complete works in place: it sets the job's times and status, replaces every target with one
 * free-space target and builds a new reset section from the job. FileName reads the start time
 * that Complete wrote, so it must come after Complete. Sign imports the order's key, makes a
 * self-signed certificate for it and signs the serialized record as CMS.
 */
#include "reset_order/reset_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/failure.h"
#include "erasure_records/erasure_record_serializer.h"
#include "erasure_records/record_certificates.h"
#include "erasure_records/record_cms.h"
#include "erasure_records/record_signing_identity.h"
#include "reset_order/record_key.h"

namespace tmnv {
namespace {

// The volume as the record names it: C:\ becomes C:. No volume, or an empty one, is none.
std::optional<std::string> RecordVolume(const std::optional<std::string>& volume) {
  // An empty volume string is treated like a missing one, so the partition names no volume.
  if (!volume || volume->empty()) return std::nullopt;
  std::string trimmed = *volume;
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.pop_back();
  return trimmed;
}

// The stored record is canonical JSON, which writes every number as a double: an integer
// beyond 2^53 in magnitude would be stored as another number. Such a record is not written.
void CheckExact(const std::optional<int64_t>& value, const std::string& path) {
  // Only values strictly beyond the bound fail. Plus or minus 2^53 itself is still stored exactly
  // and passes, while 2^53 + 1 throws.
  constexpr int64_t kLargestExact = int64_t{1} << 53;
  // A value that is none has nothing to lose and is never checked.
  if (value && (*value > kLargestExact || *value < -kLargestExact)) {
    throw Failure(
        FailureKind::kBadJson,
        "The integer is beyond 2^53 in magnitude and canonical JSON would change it for " + path +
            "; the record cannot be written.");
  }
}

// Covers each integer the completed record can hold. The path given to CheckExact names the
// failing member in the message, for example $.targets[0].partition.sizeBytes.
void CheckIntegersExact(const ErasureRecord& record) {
  CheckExact(record.sequence, "$.sequence");
  if (record.items) {
    // Items are either a summary with a count or a list of entries. When they are not a summary,
    // the entry list is dereferenced directly.
    if (const RecordItemsSummary* summary = record.items->AsSummary()) {
      CheckExact(summary->count, "$.items.count");
    } else {
      const std::vector<RecordItem>& entries = *record.items->Entries();
      for (size_t i = 0; i < entries.size(); ++i) {
        CheckExact(entries[i].size_bytes, "$.items[" + std::to_string(i) + "].sizeBytes");
      }
    }
  }
  for (size_t i = 0; i < record.targets.size(); ++i) {
    // Null target slots are skipped. After Complete there is exactly one target, so this loop runs
    // once.
    if (!record.targets[i]) continue;
    const RecordTarget& target = *record.targets[i];
    const std::string path = "$.targets[" + std::to_string(i) + "]";
    CheckExact(target.capacity_bytes, path + ".capacityBytes");
    CheckExact(target.bytes_written, path + ".bytesWritten");
    if (target.partition) {
      CheckExact(target.partition->offset_bytes, path + ".partition.offsetBytes");
      CheckExact(target.partition->size_bytes, path + ".partition.sizeBytes");
    }
  }
}

}  // namespace

// Builds the note from the fixed sentences. The overwritten sentence appears only when the run
// overwrote, the tail always appears, and the SSD sentences appear only for an SSD. For example,
// an SSD run that did not overwrite gets the tail and the SSD note, but not the TRIM sentence,
// even when trimmed is true.
std::string ResetRecord::ResetNote(bool is_ssd, bool overwrote, bool trimmed) {
  std::string note;
  if (overwrote) note += kResetOverwritten;
  note += kResetTail;
  if (is_ssd) {
    note += kSsdNote;
    if (overwrote && trimmed) note += kSsdTrimmed;
  }
  return note;
}

// Without overwriting, only the sentence that nothing was read back remains.
std::string ResetRecord::VerificationNote(bool overwrote) {
  std::string note;
  if (overwrote) note += kVerificationWrites;
  note += kVerificationTail;
  return note;
}

ErasureRecord& ResetRecord::Complete(ErasureRecord& record, const ResetJob& job,
                                     const ResetOutcome& outcome) {
  // A run that completed but collected any error is not clean.
  const bool clean = outcome.Completed() && outcome.Errors().empty();
  // A dry run, a volume that could not be opened, an engine that wrote nothing, a run stopped
  // halfway or one with errors: the notes keep only what holds without the work done in full.
  // The bytes a stopped or failing run wrote are counted, but the free space was not overwritten
  // and not every write is known to have finished.
  const bool overwrote = clean && outcome.BytesWritten() > 0;

  record.job.started_utc = outcome.StartedUtc();
  record.job.ended_utc = outcome.EndedUtc();
  // Clean gives Success, completed with errors gives Warning, and a run that did not complete
  // gives Error even when its error list is empty.
  record.job.status = clean                 ? RecordStatus::Success
                      : outcome.Completed() ? RecordStatus::Warning
                                            : RecordStatus::Error;

  RecordTarget target;
  target.kind = RecordTargetKind::FreeSpace;
  target.media_type = outcome.IsSsd() ? RecordMediaType::SSD : RecordMediaType::HDD;
  RecordPartition partition;
  partition.size_bytes = outcome.VolumeSizeBytes();
  partition.file_system = outcome.FileSystem();
  partition.volume = RecordVolume(outcome.Volume());
  target.partition = std::move(partition);
  // A Warning run's target is also Failed. Only a clean run gets Success here and Passed in the
  // verification.
  target.result = clean ? RecordTargetResult::Success : RecordTargetResult::Failed;
  target.bytes_written = outcome.BytesWritten();
  for (const std::string& text : outcome.Errors()) {
    // The run's errors are plain texts, so each record error carries no code.
    target.errors.push_back(RecordError{.code = std::nullopt, .message = text});
  }
  target.verification = RecordVerification{
      .method = VerificationMethod::CompletionStatus,
      .result = clean ? VerificationResult::Passed : VerificationResult::Failed,
      .note = VerificationNote(overwrote),
  };
  // Drops whatever targets the template held, so the record never keeps a template target next to
  // the run's own.
  record.targets.clear();
  record.targets.push_back(std::move(target));

  RecordReset reset;
  reset.method = job.ResetMethod;
  // An empty Windows-before text is recorded as none, like a missing one.
  reset.windows_before = (job.WindowsBefore && !job.WindowsBefore->empty())
                             ? job.WindowsBefore
                             : std::nullopt;
  reset.prepared_utc = job.CreatedUtc;
  // The TRIM kind is recorded only for an SSD. ResetNote also ignores trimmed unless is_ssd is
  // true.
  reset.trim = outcome.IsSsd() ? outcome.Trim() : std::nullopt;
  reset.note = ResetNote(outcome.IsSsd(), overwrote, outcome.Trim().has_value());
  reset.authorization = job.Authorization;
  record.reset = std::move(reset);
  // Runs after every member has been written. When it throws, the caller's template has already
  // been changed in place.
  CheckIntegersExact(record);
  return record;
}

// Example: a start stamped 20240229_235959 gives ErasureRecord_20240229_235959_<compact id>.tmnv.
std::string ResetRecord::FileName(const ErasureRecord& record) {
  return "ErasureRecord_" + record.job.started_utc.FormatFileStamp() + "_" +
         record.record_id.ToCompact() + ".tmnv";
}

std::vector<uint8_t> ResetRecord::Sign(const ErasureRecord& record, const ResetJob& job,
                                       UtcTime now_utc) {
  // The key comes first, so a missing or bad key fails before any certificate is made.
  openssl::EvpPkeyPtr key = SigningKey(job);
  std::optional<std::string_view> machine;
  if (job.ComputerName) machine = *job.ComputerName;
  RecordCertificate certificate =
      RecordCertificates::CreateSelfSigned(key.get(), kCertificateUnit, now_utc, machine);
  const RecordSigningIdentity signer(std::move(certificate), RecordSigningKeyStorage::Ephemeral);
  // These are the same canonical bytes whose integers Complete checked.
  const std::vector<uint8_t> content = ErasureRecordSerializer::SerializeCanonical(record);
  // The one now_utc serves both as the certificate's creation time and as the signing time.
  return RecordCms::Sign(content, signer, now_utc);
}

openssl::EvpPkeyPtr ResetRecord::SigningKey(const ResetJob& job) {
  // A missing key and an empty key fail alike, with the same invalid-operation failure.
  if (!job.RecordKey || job.RecordKey->empty()) {
    throw Failure(FailureKind::kInvalidOperation, std::string(kNoKeyMessage));
  }
  return ImportRecordKey(*job.RecordKey);
}

}  // namespace tmnv
