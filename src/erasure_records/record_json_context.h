/*
 * Binds each record section type to its member table, which the templates of record_member_io.h
 * reach through MemberTable<S>::kMembers. Reading matches each parsed member name against a table,
 * so names not listed are passed over. Writing emits exactly the listed members, so a field left
 * out of a table is neither read nor written. Nested sections, lists and items are reached through
 * the field types, whose own tables then apply. The combined rule words come first to keep the
 * entries short.
 */
#pragma once

// The member tables of the record types: for each section, its members in the order they are
// written, with their JSON names and rule words. The tables are fixed at build time; the reader
// and writer of record_member_io.h work from them alone.

#include <tuple>

#include "erasure_records/record_deletion_note.h"
#include "erasure_records/record_items.h"
#include "erasure_records/record_member_io.h"
#include "erasure_records/record_sections.h"

namespace tmnv::record_json {

// On a member whose type is not std::optional, kNonNull changes nothing: reading refuses JSON null
// for such types anyway, and writing only checks the flag on optionals.
inline constexpr unsigned kRequiredNonNull = kRequired | kNonNull;
// The member must be present but may be JSON null, and a null optional field is written as
// "name":null rather than left out.
inline constexpr unsigned kRequiredNullable = kRequired | kNullable;

template <>
struct MemberTable<ErasureRecord> {
  using S = ErasureRecord;
  // Required members are checked only after the whole object is walked, and are named in this
  // table order: an object without "host" and "items" fails with "Missing required members (host,
  // items)". Because "items" is nullable, JSON null empties the optional without calling
  // ReadRecordItems. "reset" only omits, so a missing reset keeps its default null and a null
  // reset is not written.
  static constexpr auto kMembers = std::tuple{
      M("schema", &S::schema, kRequiredNonNull),
      M("recordId", &S::record_id, kRequired),
      M("sequence", &S::sequence, kRequiredNullable),
      M("previousRecordHash", &S::previous_record_hash, kRequiredNullable),
      M("product", &S::product, kRequiredNonNull),
      M("host", &S::host, kRequiredNonNull),
      M("operator", &S::operator_, kRequiredNonNull),
      M("job", &S::job, kRequiredNonNull),
      M("method", &S::method, kRequiredNonNull),
      M("targets", &S::targets, kRequiredNonNull),
      M("items", &S::items, kRequiredNullable),
      M("anonymized", &S::anonymized, kRequired),
      M("reset", &S::reset, kOmitWhenNull),
  };
};

template <>
struct MemberTable<RecordProduct> {
  using S = RecordProduct;
  static constexpr auto kMembers = std::tuple{
      M("name", &S::name, kRequiredNonNull),
      M("version", &S::version, kRequiredNonNull),
      M("build", &S::build, kRequiredNullable),
      M("edition", &S::edition, kRequiredNonNull),
  };
};

template <>
struct MemberTable<RecordHost> {
  using S = RecordHost;
  static constexpr auto kMembers = std::tuple{
      M("computerName", &S::computer_name, kRequiredNonNull),
      M("domain", &S::domain, kRequiredNullable),
      M("os", &S::os, kRequiredNullable),
      M("environment", &S::environment, kRequired),
  };
};

template <>
struct MemberTable<RecordOperator> {
  using S = RecordOperator;
  static constexpr auto kMembers = std::tuple{
      M("account", &S::account, kRequiredNullable),
      M("name", &S::name, kRequiredNullable),
      M("title", &S::title, kRequiredNullable),
      M("organization", &S::organization, kRequiredNullable),
      M("location", &S::location, kRequiredNullable),
      M("contact", &S::contact, kRequiredNullable),
  };
};

// startedUtc is a plain UtcTime, so JSON null fails with the time failure text from ReadTime, not
// the generic null text.
template <>
struct MemberTable<RecordJob> {
  using S = RecordJob;
  static constexpr auto kMembers = std::tuple{
      M("type", &S::type, kRequired),
      M("startedUtc", &S::started_utc, kRequired),
      M("endedUtc", &S::ended_utc, kRequiredNullable),
      M("status", &S::status, kRequired),
      M("classification", &S::classification, kRequiredNullable),
  };
};

template <>
struct MemberTable<RecordItem> {
  using S = RecordItem;
  static constexpr auto kMembers = std::tuple{
      M("task", &S::task, kRequiredNullable),
      M("name", &S::name, kRequiredNonNull),
      M("sizeBytes", &S::size_bytes, kRequiredNullable),
      M("timeUtc", &S::time_utc, kRequiredNullable),
      M("message", &S::message, kRequiredNullable),
  };
};

// method is optional in memory but kRequiredNonNull here, so JSON null fails on reading and a null
// value fails the whole write through WriteFault.
template <>
struct MemberTable<RecordReset> {
  using S = RecordReset;
  static constexpr auto kMembers = std::tuple{
      M("method", &S::method, kRequiredNonNull),
      M("windowsBefore", &S::windows_before, kRequiredNullable),
      M("preparedUtc", &S::prepared_utc, kRequired),
      M("trim", &S::trim, kRequiredNullable),
      M("note", &S::note, kRequiredNonNull),
      M("authorization", &S::authorization, kRequiredNullable),
  };
};

// passes must be present and not null as an array, while null elements are kept as null elements
// in both directions.
template <>
struct MemberTable<RecordMethod> {
  using S = RecordMethod;
  static constexpr auto kMembers = std::tuple{
      M("id", &S::id, kRequiredNonNull),
      M("selectedId", &S::selected_id, kRequiredNullable),
      M("overrideReason", &S::override_reason, kRequiredNullable),
      M("nistMethod", &S::nist_method, kRequired),
      M("technique", &S::technique, kRequired),
      M("passes", &S::passes, kRequiredNonNull),
  };
};

// value has kOmitWhenNull and no kRequired, so a pass holding only "pattern" reads with a null
// value and writes back without "value".
template <>
struct MemberTable<RecordPass> {
  using S = RecordPass;
  static constexpr auto kMembers = std::tuple{
      M("pattern", &S::pattern, kRequired),
      M("value", &S::value, kOmitWhenNull),
  };
};

// Only trim and shadowCopies may be absent, reading as null; every other member, the nullable ones
// included, must appear.
template <>
struct MemberTable<RecordTarget> {
  using S = RecordTarget;
  static constexpr auto kMembers = std::tuple{
      M("kind", &S::kind, kRequired),
      M("manufacturer", &S::manufacturer, kRequiredNullable),
      M("model", &S::model, kRequiredNullable),
      M("serialNumber", &S::serial_number, kRequiredNullable),
      M("firmware", &S::firmware, kRequiredNullable),
      M("busType", &S::bus_type, kRequiredNullable),
      M("mediaType", &S::media_type, kRequiredNullable),
      M("capacityBytes", &S::capacity_bytes, kRequiredNullable),
      M("logicalSectorSize", &S::logical_sector_size, kRequiredNullable),
      M("assetTag", &S::asset_tag, kRequiredNullable),
      M("partition", &S::partition, kRequiredNullable),
      M("method", &S::method, kRequiredNullable),
      M("result", &S::result, kRequired),
      M("bytesWritten", &S::bytes_written, kRequiredNullable),
      M("errors", &S::errors, kRequiredNonNull),
      M("verification", &S::verification, kRequiredNullable),
      M("trim", &S::trim, kOmitWhenNull),
      M("shadowCopies", &S::shadow_copies, kOmitWhenNull),
      M("disposition", &S::disposition, kRequiredNullable),
  };
};

template <>
struct MemberTable<RecordPartition> {
  using S = RecordPartition;
  static constexpr auto kMembers = std::tuple{
      M("offsetBytes", &S::offset_bytes, kRequiredNullable),
      M("sizeBytes", &S::size_bytes, kRequiredNullable),
      M("fileSystem", &S::file_system, kRequiredNullable),
      M("volume", &S::volume, kRequiredNullable),
  };
};

template <>
struct MemberTable<RecordShadowCopies> {
  using S = RecordShadowCopies;
  static constexpr auto kMembers = std::tuple{
      M("found", &S::found, kRequired),
      M("deleted", &S::deleted, kRequired),
      M("remaining", &S::remaining, kRequiredNullable),
  };
};

template <>
struct MemberTable<RecordError> {
  using S = RecordError;
  static constexpr auto kMembers = std::tuple{
      M("code", &S::code, kRequiredNullable),
      M("message", &S::message, kRequiredNonNull),
  };
};

template <>
struct MemberTable<RecordVerification> {
  using S = RecordVerification;
  static constexpr auto kMembers = std::tuple{
      M("method", &S::method, kRequired),
      M("result", &S::result, kRequired),
      M("note", &S::note, kOmitWhenNull),
  };
};

// sequence carries bare kRequired, so whether JSON null is accepted rests on the field's type.
template <>
struct MemberTable<ErasureRecordDeletionNote> {
  using S = ErasureRecordDeletionNote;
  static constexpr auto kMembers = std::tuple{
      M("schema", &S::schema, kRequiredNonNull),
      M("noteId", &S::note_id, kRequired),
      M("sequence", &S::sequence, kRequired),
      M("previousRecordHash", &S::previous_record_hash, kRequiredNullable),
      M("deletedRecordId", &S::deleted_record_id, kRequired),
      M("deletedSequence", &S::deleted_sequence, kRequired),
      M("deletedRecordHash", &S::deleted_record_hash, kRequiredNonNull),
      M("deletedUtc", &S::deleted_utc, kRequired),
      M("account", &S::account, kRequiredNullable),
      M("product", &S::product, kRequiredNonNull),
      M("host", &S::host, kRequiredNonNull),
  };
};

}  // namespace tmnv::record_json
