#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/utc_time.h"
#include "erasure_records/record_enums.h"
#include "erasure_records/record_items.h"
#include "erasure_records/record_schema.h"

namespace tmnv {

// The sections of an erasure record. Each is a plain store: a new object holds the defaults
// given here, reading starts from them and then takes the members of the document, and setting a
// member neither checks nor converts it. `std::optional` marks a member that may be null; the
// JSON rules of each member (required, nullable, omitted when null) are in the member tables
// (record_json_context.h). A time is a UTC instant; the default UtcTime is 0001-01-01 00:00:00.

// The software that made the record.
struct RecordProduct {
  std::string name;
  std::string version;
  std::optional<std::string> build;
  std::string edition;

  friend bool operator==(const RecordProduct&, const RecordProduct&) = default;
};

// The computer on which the job ran.
struct RecordHost {
  std::string computer_name;
  std::optional<std::string> domain;
  std::optional<std::string> os;
  RecordEnvironment environment = RecordEnvironment::Windows;

  friend bool operator==(const RecordHost&, const RecordHost&) = default;
};

// Who ran the job; all six may be null.
struct RecordOperator {
  std::optional<std::string> account;
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> organization;
  std::optional<std::string> location;
  std::optional<std::string> contact;

  friend bool operator==(const RecordOperator&, const RecordOperator&) = default;
};

// The job and how it ended.
struct RecordJob {
  RecordJobType type = RecordJobType::DiskErase;
  UtcTime started_utc;
  std::optional<UtcTime> ended_utc;
  RecordStatus status = RecordStatus::Success;
  std::optional<RecordClassification> classification;

  friend bool operator==(const RecordJob&, const RecordJob&) = default;
};

// One overwrite pass.
struct RecordPass {
  RecordPassPattern pattern = RecordPassPattern::Random;
  std::optional<std::string> value;  // omitted from the JSON when null

  friend bool operator==(const RecordPass&, const RecordPass&) = default;
};

// How data was erased (the record's own method, or a target's).
struct RecordMethod {
  std::string id;
  std::optional<std::string> selected_id;
  std::optional<RecordOverrideReason> override_reason;
  NistMethod nist_method = NistMethod::Clear;
  RecordTechnique technique = RecordTechnique::Overwrite;
  std::vector<std::optional<RecordPass>> passes;  // a null element stays a null element

  friend bool operator==(const RecordMethod&, const RecordMethod&) = default;
};

// Where an erased area lies.
struct RecordPartition {
  std::optional<int64_t> offset_bytes;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> file_system;
  std::optional<std::string> volume;

  friend bool operator==(const RecordPartition&, const RecordPartition&) = default;
};

// The shadow copies of a target's volume.
struct RecordShadowCopies {
  int32_t found = 0;
  int32_t deleted = 0;
  std::optional<int32_t> remaining;

  friend bool operator==(const RecordShadowCopies&, const RecordShadowCopies&) = default;
};

// One error met on a target.
struct RecordError {
  std::optional<std::string> code;
  std::string message;

  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// How a target's result was verified.
struct RecordVerification {
  VerificationMethod method = VerificationMethod::CompletionStatus;
  VerificationResult result = VerificationResult::Passed;
  std::optional<std::string> note;  // omitted from the JSON when null

  friend bool operator==(const RecordVerification&, const RecordVerification&) = default;
};

// One thing that was erased.
struct RecordTarget {
  RecordTargetKind kind = RecordTargetKind::PhysicalDisk;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> serial_number;
  std::optional<std::string> firmware;
  std::optional<std::string> bus_type;
  std::optional<RecordMediaType> media_type;
  std::optional<int64_t> capacity_bytes;
  std::optional<int32_t> logical_sector_size;
  std::optional<std::string> asset_tag;
  std::optional<RecordPartition> partition;
  std::optional<RecordMethod> method;
  RecordTargetResult result = RecordTargetResult::Success;
  std::optional<int64_t> bytes_written;
  std::vector<std::optional<RecordError>> errors;  // a null element stays a null element
  std::optional<RecordVerification> verification;
  std::optional<std::string> trim;                   // omitted from the JSON when null
  std::optional<RecordShadowCopies> shadow_copies;   // omitted from the JSON when null
  std::optional<RecordDisposition> disposition;

  friend bool operator==(const RecordTarget&, const RecordTarget&) = default;
};

// How Windows was reset.
struct RecordReset {
  // Never null in a valid record, but it can hold null in memory: the record completion copies
  // the order's reset method, which may be null, and such a record must then fail when it is
  // written (and so signed), not earlier.
  std::optional<std::string> method = std::string();
  std::optional<std::string> windows_before;
  UtcTime prepared_utc;
  std::optional<std::string> trim;
  std::string note;
  std::optional<std::string> authorization;

  friend bool operator==(const RecordReset&, const RecordReset&) = default;
};

// The root of an erasure record document.
struct ErasureRecord {
  std::string schema = RecordSchemaId();
  Guid record_id;
  std::optional<int64_t> sequence;
  std::optional<std::string> previous_record_hash;
  RecordProduct product;
  RecordHost host;
  RecordOperator operator_;  // JSON member "operator"
  RecordJob job;
  RecordMethod method;
  std::vector<std::optional<RecordTarget>> targets;  // a null element stays a null element
  std::optional<RecordItems> items;
  bool anonymized = false;
  std::optional<RecordReset> reset;  // omitted from the JSON when null

  friend bool operator==(const ErasureRecord&, const ErasureRecord&) = default;
};

}  // namespace tmnv
