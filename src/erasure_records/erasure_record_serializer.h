#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "erasure_records/record_sections.h"

namespace tmnv {

// The one way into and out of the erasure record format.
class ErasureRecordSerializer {
 public:
  // Reads an erasure record from JSON text (UTF-8, no byte-order mark) and validates it. Every
  // fault is a bad-JSON failure (a json::JsonFailure, which also carries the position): a fault
  // of the document or of a member, "The erasure record is null." for the document `null`, and
  // the failures of Validate. Nothing is returned after a fault.
  static ErasureRecord Deserialize(std::string_view json);

  // The canonical UTF-8 bytes of a record, the bytes that are signed and stored. A non-null
  // member that holds null (only RecordReset::method can) or an enumeration value that is not
  // declared is a bad-JSON failure. Nothing is validated on this road.
  static std::vector<uint8_t> SerializeCanonical(const ErasureRecord& record);

  // The compact JSON text of a record, members in table order: the text the canonical form is
  // made from. Failures as SerializeCanonical.
  static std::string SerializeCompact(const ErasureRecord& record);

  // The checks after reading, in this order: the schema identifier (compared whole), the form of
  // `previousRecordHash`, the form of the hash of an items summary. Returns the same record.
  static const ErasureRecord& Validate(const ErasureRecord& record);

  // True when the text is "sha256:" followed by 64 lower-case hexadecimal digits.
  static bool IsHash(const std::optional<std::string>& text);
};

}  // namespace tmnv
