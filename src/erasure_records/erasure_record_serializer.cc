/*
 * Moves erasure records between JSON text and the record type. Reading parses the text with a
 * nesting limit of 64, reads the root section and then runs Validate. Writing builds compact text
 * from the record; for the canonical form that text is parsed again by JsonCanonicalizer, so the
 * stored bytes depend on both the compact writer and the canonicalizer. Validate and IsHash check
 * only the schema identifier and the form of two optional hashes.
 */
#include "erasure_records/erasure_record_serializer.h"

#include <span>

#include "erasure_records/json_canonicalizer.h"
#include "erasure_records/record_json_context.h"

namespace tmnv {
namespace {

// The record's compact text brought into canonical form (RFC 8785): members sorted, strings and
// numbers in their one canonical notation. Only these bytes are signed and stored.
std::vector<uint8_t> Canonicalize(const std::string& compact) {
  return JsonCanonicalizer::Canonicalize(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(compact.data()), compact.size()));
}

[[noreturn]] void InvalidRecord(std::string message) {
  throw Failure(FailureKind::kBadJson, std::move(message));
}

}  // namespace

ErasureRecord ErasureRecordSerializer::Deserialize(std::string_view json) {
  // 64 is the nesting limit handed to the parser.
  const json::JsonValue root = json::Parse(json, 64);
  // Checked before any section is read, so the literal null gets its own message with the root's
  // position.
  if (root.IsNull()) throw json::JsonFailure("The erasure record is null.", root.position);
  ErasureRecord record = record_json::ReadSection<ErasureRecord>(root, "$");
  Validate(record);
  return record;
}

std::string ErasureRecordSerializer::SerializeCompact(const ErasureRecord& record) {
  return record_json::WriteDocument(record);
}

std::vector<uint8_t> ErasureRecordSerializer::SerializeCanonical(const ErasureRecord& record) {
  return Canonicalize(SerializeCompact(record));
}

const ErasureRecord& ErasureRecordSerializer::Validate(const ErasureRecord& record) {
  if (record.schema != RecordSchemaId()) {
    InvalidRecord("Unsupported erasure record schema \"" + record.schema + "\".");
  }
  // An absent hash passes; only a present one must have the hash form.
  if (record.previous_record_hash && !IsHash(record.previous_record_hash)) {
    InvalidRecord("previousRecordHash is not \"sha256:\" followed by 64 hex digits.");
  }
  if (record.items) {
    // Only an items summary has its hash checked; items in any other form pass.
    const RecordItemsSummary* summary = record.items->AsSummary();
    if (summary && summary->hash && !IsHash(summary->hash)) {
      InvalidRecord("items.hash is not \"sha256:\" followed by 64 hex digits.");
    }
  }
  return record;
}

bool ErasureRecordSerializer::IsHash(const std::optional<std::string>& text) {
  // 71 is the 7 characters of "sha256:" plus 64 digits.
  if (!text || text->size() != 71 || text->compare(0, 7, "sha256:") != 0) return false;
  for (size_t i = 7; i < text->size(); ++i) {
    const char c = (*text)[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tmnv
