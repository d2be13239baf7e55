#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/guid.h"
#include "base/utc_time.h"
#include "erasure_records/record_schema.h"
#include "erasure_records/record_sections.h"

namespace tmnv {

// The note that documents the deletion of an erasure record from a record chain. Only its
// format is defined here: it follows exactly the JSON rules of records (its member table is in
// record_json_context.h), and the reset module neither makes nor reads one.
struct ErasureRecordDeletionNote {
  std::string schema = DeletionNoteSchemaId();
  Guid note_id;
  int64_t sequence = 0;
  std::optional<std::string> previous_record_hash;
  Guid deleted_record_id;
  int64_t deleted_sequence = 0;
  std::string deleted_record_hash;
  UtcTime deleted_utc;
  std::optional<std::string> account;
  RecordProduct product;
  RecordHost host;

  friend bool operator==(const ErasureRecordDeletionNote&,
                         const ErasureRecordDeletionNote&) = default;
};

}  // namespace tmnv
