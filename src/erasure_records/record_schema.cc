/*
 * Builds both schema identifiers from the build's schema host.
 */
#include "erasure_records/record_schema.h"

#include "base/build_info.h"

namespace tmnv {

// Built once on the first call; later calls return the same string.
const std::string& RecordSchemaId() {
  static const std::string id =
      std::string("https://") + build_info::kSchemaHost + "/norvane/erasure-record/1.0";
  return id;
}

const std::string& DeletionNoteSchemaId() {
  static const std::string id =
      std::string("https://") + build_info::kSchemaHost + "/norvane/erasure-record-deletion/1.0";
  return id;
}

}  // namespace tmnv
