/*
 * Tests reading and writing ErasureRecordDeletionNote through ReadDocument and WriteDocument.
 * kNote is a complete note whose members appear in the order WriteDocument writes them, so a round
 * trip can be compared as plain text. Each variant replaces one piece of kNote through Mutate.
 */
#include "erasure_records/record_deletion_note.h"

#include <string>

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "erasure_records/record_json_context.h"
#include "support/record_fixture.h"

namespace tmnv {
namespace {

using record_json::ReadDocument;
using record_json::WriteDocument;
using testing::Mutate;

// The schema URL is built from the build's schema host, so every expected text follows build_info.
const std::string kHost = build_info::kSchemaHost;

const std::string kNote =
    "{\"schema\":\"https://" + kHost + "/norvane/erasure-record-deletion/1.0\","
    "\"noteId\":\"aaaaaaaa-0000-0000-0000-000000000001\",\"sequence\":43,"
    "\"previousRecordHash\":\"sha256:" + std::string(64, '1') + "\","
    "\"deletedRecordId\":\"00112233-4455-6677-8899-aabbccddeeff\",\"deletedSequence\":42,"
    "\"deletedRecordHash\":\"any text\",\"deletedUtc\":\"2026-02-01T08:00:00Z\","
    "\"account\":\"CORP\\\\admin\","
    "\"product\":{\"name\":\"Sample Eraser\",\"version\":\"2.1.0\",\"build\":\"77\",\"edition\":\"Pro\"},"
    "\"host\":{\"computerName\":\"PC\",\"domain\":\"corp\",\"os\":null,\"environment\":\"Tarnlight\"}}";

TEST(ErasureRecordDeletionNote, ANewNoteIsWrittenWithTheDefaults) {
  // The defaults are written as follows: nullable members as null, other strings empty, ids all
  // zero, the time as the first second of year 1, and environment Windows.
  EXPECT_EQ(WriteDocument(ErasureRecordDeletionNote{}),
            "{\"schema\":\"https://" + kHost + "/norvane/erasure-record-deletion/1.0\","
            "\"noteId\":\"00000000-0000-0000-0000-000000000000\",\"sequence\":0,"
            "\"previousRecordHash\":null,"
            "\"deletedRecordId\":\"00000000-0000-0000-0000-000000000000\",\"deletedSequence\":0,"
            "\"deletedRecordHash\":\"\",\"deletedUtc\":\"0001-01-01T00:00:00Z\",\"account\":null,"
            "\"product\":{\"name\":\"\",\"version\":\"\",\"build\":null,\"edition\":\"\"},"
            "\"host\":{\"computerName\":\"\",\"domain\":null,\"os\":null,\"environment\":\"Windows\"}}");
}

TEST(ErasureRecordDeletionNote, ReadsAndWritesBack) {
  const auto note = ReadDocument<ErasureRecordDeletionNote>(kNote);
  // The note read from kNote must be written back byte for byte the same.
  EXPECT_EQ(WriteDocument(note), kNote);
  EXPECT_EQ(note.deleted_sequence, 42);
  EXPECT_EQ(note.host.environment, RecordEnvironment::Tarnlight);

  // Nothing compares a note's schema or the form of its hashes.
  const std::string other = Mutate(kNote, "/norvane/erasure-record-deletion/1.0", "/norvane/erasure-record/1.0");
  // A note naming another schema is still read, and written back unchanged.
  EXPECT_EQ(WriteDocument(ReadDocument<ErasureRecordDeletionNote>(other)), other);
  // A time with an offset is the same instant, written in UTC.
  const std::string offset = Mutate(kNote, "2026-02-01T08:00:00Z", "2026-02-01T09:00:00+01:00");
  // 09:00 at +01:00 is 08:00 UTC, so the result equals kNote itself.
  EXPECT_EQ(WriteDocument(ReadDocument<ErasureRecordDeletionNote>(offset)), kNote);
  // JSON null for a nullable member.
  const std::string no_account = Mutate(kNote, "\"CORP\\\\admin\"", "null");
  EXPECT_EQ(ReadDocument<ErasureRecordDeletionNote>(no_account).account, std::nullopt);
}

TEST(ErasureRecordDeletionNote, RefusesFaultyNotes) {
  // Each edit breaks one rule: null in a member that is not nullable, or the account member left
  // out altogether even though it may be null. The others put product as null beside an unknown
  // member, a number where the environment name belongs, and a fraction in an integer member.
  const std::pair<std::string, std::string> edits[] = {
      {"\"sequence\":43", "\"sequence\":null"},
      {"\"deletedSequence\":42", "\"deletedSequence\":null"},
      {"\"account\":\"CORP\\\\admin\",", ""},
      {"\"deletedRecordHash\":\"any text\"", "\"deletedRecordHash\":null"},
      {"\"noteId\":\"aaaaaaaa-0000-0000-0000-000000000001\"", "\"noteId\":null"},
      {"\"deletedUtc\":\"2026-02-01T08:00:00Z\"", "\"deletedUtc\":null"},
      {"\"product\":{", "\"product\":null,\"x\":{"},
      {"\"environment\":\"Tarnlight\"", "\"environment\":2"},
      {"\"deletedSequence\":42", "\"deletedSequence\":42.5"},
  };
  for (const auto& [find, replace] : edits) {
    SCOPED_TRACE(replace);
    EXPECT_THROW(ReadDocument<ErasureRecordDeletionNote>(Mutate(kNote, find, replace)),
                 json::JsonFailure);
  }
  try {
    // A null deletedUtc is reported with the time message for an empty text.
    ReadDocument<ErasureRecordDeletionNote>(Mutate(kNote, "\"deletedUtc\":\"2026-02-01T08:00:00Z\"", "\"deletedUtc\":null"));
  } catch (const json::JsonFailure& f) {
    EXPECT_EQ(f.Message(), "\"\" is not an ISO 8601 time with \"Z\" or a UTC offset.");
  }
}

}  // namespace
}  // namespace tmnv
