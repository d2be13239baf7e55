/*
 * Tests ErasureRecordSerializer against a golden record fixture. Deserialize reads JSON text into
 * an ErasureRecord, SerializeCompact writes it back in the golden member order, and
 * SerializeCanonical produces bytes that are compared with a second fixture. Most cases use Mutate
 * to turn one text of the golden record into another, so each input differs from a valid record in
 * a single place. Rejected input must throw a kBadJson Failure whose message names the JSON path.
 * Accepted input is checked by searching the compact text written back, and writing and IsHash are
 * also tested on their own.
 */
#include "erasure_records/erasure_record_serializer.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "erasure_records/record_items_converter.h"
#include "json/json_value.h"
#include "support/record_fixture.h"

namespace tmnv {
namespace {

using testing::Mutate;
using testing::RecordFixture;

// A function-local static reads the fixture once and shares it with every test; C++11 makes that
// first initialization thread-safe.
const std::string& Golden() {
  static const std::string text = RecordFixture("golden_record.json");
  return text;
}

// The round trip used by the accepting cases: read `json`, then write the record compactly. A
// rejection propagates as the thrown Failure and fails the calling test.
std::string Compact(std::string_view json) {
  return ErasureRecordSerializer::SerializeCompact(ErasureRecordSerializer::Deserialize(json));
}

// The golden text is already in compact form, so reading it and writing it back must reproduce the
// same bytes, member order and escapes included.
TEST(ErasureRecordSerializer, GoldenRecordWritesBackToTheSameText) {
  const ErasureRecord record = ErasureRecordSerializer::Deserialize(Golden());
  EXPECT_EQ(ErasureRecordSerializer::SerializeCompact(record), Golden());
  const std::vector<uint8_t> bytes = ErasureRecordSerializer::SerializeCanonical(record);
  EXPECT_FALSE(bytes.empty());

  // A few values that the text alone would not prove were read as values.
  EXPECT_EQ(record.record_id.ToCompact(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(record.job.started_utc.FormatIsoTrimmed(), "2026-01-05T07:08:09Z");
  EXPECT_EQ(record.job.classification, RecordClassification::High);
  // The expected name holds raw UTF-8 bytes and plain quotes, which shows that the escapes in the
  // text were decoded and not kept literally.
  EXPECT_EQ(record.host.computer_name, "PC-\xC3\x89T\xC3\x89 \"7\"");
  // The middle target is null in the text and must read as an empty optional, not as a default
  // target.
  ASSERT_EQ(record.targets.size(), 3u);
  EXPECT_FALSE(record.targets[1].has_value());
  // The extreme integers must come through exactly. INT64_MAX read through a double would round to
  // 2^63 and no longer fit.
  EXPECT_EQ(record.targets[0]->logical_sector_size, INT32_MIN);
  EXPECT_EQ(record.targets[0]->bytes_written, INT64_MAX);
  EXPECT_FALSE(record.targets[0]->errors[1].has_value());
  // The golden items are in list form, not the summary form, so Entries() is present.
  ASSERT_TRUE(record.items && !record.items->IsSummary());
  EXPECT_EQ(record.items->Entries()->at(1).name,
            "\xF0\x9F\x98\x80 caf\xC3\xA9 \x01 / \xE2\x80\xA8");
  // A pass whose value is null keeps nullopt rather than taking a default.
  EXPECT_EQ(record.method.passes[0]->value, std::nullopt);
  ASSERT_TRUE(record.reset.has_value());
  EXPECT_EQ(record.reset->method, "Remove everything");
}

// The canonical bytes of the golden record, fixed once from an independent RFC 8785 writer:
// members sorted at every level, integers beyond 2^53 through their double, control characters
// as \u00xx, U+2028 and "/" as they stand.
TEST(ErasureRecordSerializer, GoldenRecordHasItsCanonicalBytes) {
  const std::vector<uint8_t> bytes =
      ErasureRecordSerializer::SerializeCanonical(ErasureRecordSerializer::Deserialize(Golden()));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), RecordFixture("golden_record_canonical.json"));
}

TEST(ErasureRecordSerializer, OtherFormsOfTheGoldenRecordReadToTheSameRecord) {
  const ErasureRecord golden = ErasureRecordSerializer::Deserialize(Golden());
  // ordered_json keeps the golden member order but indents by two. The third form only wraps the
  // golden text in whitespace.
  const std::string indented = nlohmann::ordered_json::parse(Golden()).dump(2);
  const std::string sorted = nlohmann::json::parse(Golden()).dump();  // members by name
  for (const std::string& form : {indented, sorted, "\n\t " + Golden() + " \r\n"}) {
    // This guards the test itself: a form equal to the golden text would prove nothing about
    // reading other layouts.
    ASSERT_NE(form, Golden());
    const ErasureRecord record = ErasureRecordSerializer::Deserialize(form);
    // Relies on ErasureRecord's operator==. All three forms must read to one value and write back
    // to exactly the golden text.
    EXPECT_EQ(record, golden);
    EXPECT_EQ(ErasureRecordSerializer::SerializeCompact(record), Golden());
  }
  // Hand-written: members in other orders, enumeration names in other case and with blanks,
  // times with offsets and fractions, an upper-case GUID, escapes, unknown members at three
  // levels, a repeated member, nulls for members that are left out when null.
  EXPECT_EQ(Compact(RecordFixture("golden_record_variant.json")), Golden());
}

// One rejected input: the golden text with `find` turned into `replace`, plus the message that
// Deserialize must throw.
struct InvalidCase {
  std::string name;
  std::string find;     // a text of the golden record ...
  std::string replace;  // ... and what it becomes
  std::string message;  // the exact message, or (when `exact` is false) a part of it
  // When true, the whole message is compared; when false, the message only needs to contain
  // `message`, typically the path, and the rest goes unchecked.
  bool exact;
};

// The exact message for a time that fails to read. A null time yields TimeText(""), so null is
// reported as an empty value.
std::string TimeText(const std::string& value) {
  return "\"" + value + "\" is not an ISO 8601 time with \"Z\" or a UTC offset.";
}

// Puts `body` where the items list began and keeps the old list's opening bracket as the value of
// an unknown member x, so the rest of the golden text still parses. For example, with body 7 the
// text reads "items":7,"x":[ and is followed by the old entries.
std::string Summary(const std::string& body) { return "\"items\":" + body + ",\"x\":["; }

// Each case changes the golden text in one place and expects the read to fail.
TEST(ErasureRecordSerializer, RejectsInvalidRecords) {
  const std::string kItems = "\"items\":[";
  // The job's start time exactly as the golden text has it; the time cases replace this member
  // whole.
  const std::string kStarted = "\"startedUtc\":\"2026-01-05T07:08:09Z\"";
  // The previous hash's prefix. The golden hash starts with 0, so find kHash+"0" and replace kHash
  // drops one digit (64 to 63), while replacing it with kHash+"00" adds one (65).
  const std::string kHash = "\"previousRecordHash\":\"sha256:";
  const std::string kPrevHashText = "previousRecordHash is not \"sha256:\" followed by 64 hex digits.";
  const std::string kItemsHashText = "items.hash is not \"sha256:\" followed by 64 hex digits.";
  // The golden previous hash is these 64 digits, so kHash + kHex64 + a quote matches the whole
  // value and can be swapped for an empty string.
  const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The golden schema id ends with this text. Appending a slash before the closing quote makes an
  // id that is no longer supported.
  const std::string kSchemaEnd = "/erasure-record/1.0\"";
  const std::string kUnsupported = "Unsupported erasure record schema \"";
  // The schema id expected for this build; the schema messages quote the id they were given.
  const std::string id = RecordSchemaId();
  // 64 nested arrays. Placed as a member value under the root object they reach 65 levels, one
  // past the limit; the accepting test uses 63.
  const std::string deep = std::string(64, '[') + std::string(64, ']');

  // Replacements of the form "m":v,"x":{ keep the member's old value alive under the unknown name
  // x, so the JSON stays valid and only m changes. For example, "product":{ becomes
  // "product":null,"x":{. Within an items summary a repeated name is an error, whereas elsewhere a
  // repeated member is read again. A summary must have exactly count, hash and attachment with a
  // count of zero or more; 1e400 fails as an integer with an exponent.
  const InvalidCase cases[] = {
      // Members missing, null where null is not allowed, of the wrong kind.
      {"missing anonymized", "\"anonymized\":true,", "", "Missing required members (anonymized) for $ at", false},
      {"missing items", kItems, "\"x\":[", "Missing required members (items) for $ at", false},
      {"missing operator.contact", ",\"contact\":\"it@example.com\"", "", "(contact) for $.operator at", false},
      {"operator empty", "\"operator\":{", "\"operator\":{},\"x\":{", "(account, name, title, organization, location, contact) for $.operator", false},
      {"missing job.endedUtc", "\"endedUtc\":\"2026-01-05T09:10:11Z\",", "", "(endedUtc) for $.job", false},
      {"missing target disposition", ",\"disposition\":\"ExternalReuse\"", "", "(disposition) for $.targets[0]", false},
      {"missing remaining", ",\"remaining\":null", "", "(remaining) for $.targets[0].shadowCopies", false},
      {"missing reset.trim", "\"trim\":\"FileLevel\",\"note\"", "\"note\"", "(trim) for $.reset", false},
      {"reset empty", "\"reset\":{", "\"reset\":{},\"x\":{", "for $.reset at", false},
      {"pass without pattern", "{\"pattern\":\"Random\"}", "{}", "(pattern) for $.method.passes[0]", false},
      {"item without members", kItems, "\"items\":[{}],\"x\":[", "for $.items[0]", false},
      {"product null", "\"product\":{", "\"product\":null,\"x\":{", "Null is not allowed for $.product at", false},
      {"targets null", "\"targets\":[", "\"targets\":null,\"x\":[", "Null is not allowed for $.targets at", false},
      {"version null", "\"version\":\"2.1.0\"", "\"version\":null", "Null is not allowed for $.product.version", false},
      {"reset.method null", "\"method\":\"Remove everything\"", "\"method\":null", "for $.reset.method", false},
      {"errors null", "\"errors\":[{", "\"errors\":null,\"x\":[{", "for $.targets[0].errors", false},
      {"error message null", "\"message\":\"Disk full\"", "\"message\":null", "for $.targets[0].errors[0].message", false},
      {"passes null", "\"passes\":[{", "\"passes\":null,\"x\":[{", "for $.method.passes", false},
      {"kind null", "\"kind\":\"FreeSpace\"", "\"kind\":null", "for $.targets[0].kind", false},
      {"found null", "\"found\":2", "\"found\":null", "for $.targets[0].shadowCopies.found", false},
      {"item name null", R"("name":"C:\\temp\\a.txt")", "\"name\":null", "for $.items[0].name", false},
      {"host an array", "\"host\":{", "\"host\":[],\"x\":{", "Expected a JSON object for $.host", false},
      {"schema a number", "\"schema\":\"", "\"schema\":1,\"x\":\"", "Expected a JSON string for $.schema", false},
      {"anonymized a string", "\"anonymized\":true", "\"anonymized\":\"true\"", "for $.anonymized", false},
      {"note an object", "\"note\":\"note text\"", "\"note\":{}", "for $.reset.note", false},
      // Numbers.
      {"number in quotes", "\"sequence\":42", "\"sequence\":\"42\"", "Expected a JSON number for $.sequence", false},
      {"integer with fraction", "\"sequence\":42", "\"sequence\":42.0", "without fraction or exponent for $.sequence", false},
      {"integer with exponent", "\"sequence\":42", "\"sequence\":1e3", "without fraction or exponent for $.sequence", false},
      {"int64 overflow", "\"sequence\":42", "\"sequence\":9223372036854775808", "64-bit signed range for $.sequence", false},
      {"int32 overflow", "\"logicalSectorSize\":-2147483648", "\"logicalSectorSize\":2147483648", "32-bit signed range for $.targets[0].logicalSectorSize", false},
      // Enumerations.
      {"enumeration as a number", "\"environment\":\"WindowsReset\"", "\"environment\":3", "for $.host.environment", false},
      {"enumeration number in quotes", "\"environment\":\"WindowsReset\"", "\"environment\":\"3\"", "for $.host.environment", false},
      {"enumeration signed number", "\"environment\":\"WindowsReset\"", "\"environment\":\" +1 \"", "for $.host.environment", false},
      {"enumeration undeclared", "\"environment\":\"WindowsReset\"", "\"environment\":\"Nowhere\"", "RecordEnvironment for $.host.environment", false},
      {"enumeration null", "\"environment\":\"WindowsReset\"", "\"environment\":null", "Null is not allowed for $.host.environment", false},
      {"enumeration list", "\"classification\":\"High\"", "\"classification\":\"Normal, High\"", "for $.job.classification", false},
      {"media type as a number", "\"mediaType\":\"SSD\"", "\"mediaType\":1", "for $.targets[0].mediaType", false},
      {"override reason as a number", "\"overrideReason\":\"SolidEraseForSsd\"", "\"overrideReason\":0", "for $.method.overrideReason", false},
      // Times.
      {"time without zone", kStarted, "\"startedUtc\":\"2025-03-01T10:00:00\"", TimeText("2025-03-01T10:00:00"), true},
      {"time with a blank", kStarted, "\"startedUtc\":\"2025-03-01 10:00:00Z\"", TimeText("2025-03-01 10:00:00Z"), true},
      {"time with lower-case z", kStarted, "\"startedUtc\":\"2025-03-01T10:00:00z\"", TimeText("2025-03-01T10:00:00z"), true},
      {"time with lower-case t", kStarted, "\"startedUtc\":\"2025-03-01t10:00:00Z\"", TimeText("2025-03-01t10:00:00Z"), true},
      {"time with empty fraction", kStarted, "\"startedUtc\":\"2025-03-01T10:00:00.Z\"", TimeText("2025-03-01T10:00:00.Z"), true},
      {"time with 8 fraction digits", kStarted, "\"startedUtc\":\"2025-03-01T10:00:00.12345678Z\"", TimeText("2025-03-01T10:00:00.12345678Z"), true},
      {"time on a day that does not exist", kStarted, "\"startedUtc\":\"2025-02-29T10:00:00Z\"", TimeText("2025-02-29T10:00:00Z"), true},
      {"time at hour 24", kStarted, "\"startedUtc\":\"2025-03-01T24:00:00Z\"", TimeText("2025-03-01T24:00:00Z"), true},
      {"time offset minutes 60", kStarted, "\"startedUtc\":\"2025-03-01T10:00:00+02:60\"", TimeText("2025-03-01T10:00:00+02:60"), true},
      {"time offset without minutes", kStarted, "\"startedUtc\":\"2025-03-01T10:00:00+02\"", TimeText("2025-03-01T10:00:00+02"), true},
      {"time with leading blank", kStarted, "\"startedUtc\":\" 2025-03-01T10:00:00Z\"", TimeText(" 2025-03-01T10:00:00Z"), true},
      {"time before year 1 after offset", kStarted, "\"startedUtc\":\"0001-01-01T00:00:00+01:00\"", TimeText("0001-01-01T00:00:00+01:00"), true},
      {"time null", kStarted, "\"startedUtc\":null", TimeText(""), true},
      {"reset time null", "\"preparedUtc\":\"2026-01-05T00:29:59Z\"", "\"preparedUtc\":null", TimeText(""), true},
      {"item time in another form", "\"timeUtc\":\"2026-01-05T07:30:00Z\"", "\"timeUtc\":\"2026-01-05\"", TimeText("2026-01-05"), true},
      {"time a number", "\"endedUtc\":\"2026-01-05T09:10:11Z\"", "\"endedUtc\":5", "for $.job.endedUtc", false},
      // GUIDs.
      {"guid in braces", "\"recordId\":\"00112233-4455-6677-8899-aabbccddeeff\"", "\"recordId\":\"{00112233-4455-6677-8899-aabbccddeeff}\"", "for $.recordId", false},
      {"guid without hyphens", "\"recordId\":\"00112233-4455-6677-8899-aabbccddeeff\"", "\"recordId\":\"00112233445566778899aabbccddeeff\"", "for $.recordId", false},
      {"guid with a g", "\"recordId\":\"00112233-4455-6677-8899-aabbccddeeff\"", "\"recordId\":\"00112233-4455-6677-8899-aabbccddeefg\"", "for $.recordId", false},
      // Hashes and schema (checked after reading, in this order).
      {"hash with upper-case digit", kHash + "0", kHash + "A", kPrevHashText, true},
      {"hash with 63 digits", kHash + "0", kHash, kPrevHashText, true},
      {"hash with 65 digits", kHash + "0", kHash + "00", kPrevHashText, true},
      {"hash with upper-case prefix", kHash, "\"previousRecordHash\":\"SHA256:", kPrevHashText, true},
      {"hash empty", kHash + kHex64 + "\"", "\"previousRecordHash\":\"\"", kPrevHashText, true},
      {"schema with trailing slash", kSchemaEnd, "/erasure-record/1.0/\"", kUnsupported + id + "/\".", true},
      {"schema in other case", "/norvane/", "/Norvane/", kUnsupported + Mutate(id, "/norvane/", "/Norvane/") + "\".", true},
      {"schema before hash", "/norvane/", "/x/\",\"previousRecordHash\":\"x\",\"y\":\"", kUnsupported + Mutate(id, "/norvane/erasure-record/1.0", "/x/") + "\".", true},
      // Items.
      {"items null element", kItems, Summary("[null]"), std::string(kItemsContainsNull), true},
      {"items null after an item", kItems, Summary(R"([{"task":null,"name":"a","sizeBytes":null,"timeUtc":null,"message":null},null])"), std::string(kItemsContainsNull), true},
      {"items a string", kItems, Summary("\"x\""), std::string(kItemsNeitherForm), true},
      {"items a number", kItems, Summary("7"), std::string(kItemsNeitherForm), true},
      {"items true", kItems, Summary("true"), std::string(kItemsNeitherForm), true},
      {"summary count twice", kItems, Summary(R"({"count":1,"count":1,"hash":null,"attachment":null})"), "items.count appears twice.", true},
      {"summary other name twice", kItems, Summary(R"({"x":1,"x":2,"count":0,"hash":null,"attachment":null})"), "items.x appears twice.", true},
      {"summary without attachment", kItems, Summary(R"({"count":3,"hash":null})"), std::string(kItemsSummaryIncomplete), true},
      {"summary negative count", kItems, Summary(R"({"count":-1,"hash":null,"attachment":null})"), std::string(kItemsSummaryIncomplete), true},
      {"summary Count", kItems, Summary(R"({"Count":3,"hash":null,"attachment":null})"), std::string(kItemsSummaryIncomplete), true},
      {"summary fourth member", kItems, Summary(R"({"count":3,"hash":null,"attachment":null,"z":{"a":[1]}})"), std::string(kItemsSummaryIncomplete), true},
      {"summary fourth member beyond a double", kItems, Summary(R"({"count":3,"hash":null,"attachment":null,"z":1e400})"), std::string(kItemsSummaryIncomplete), true},
      {"summary count beyond a double", kItems, Summary(R"({"count":1e400,"hash":null,"attachment":null})"), "without fraction or exponent for $.items.count", false},
      {"sequence beyond a double", "\"sequence\":42", "\"sequence\":1e400", "without fraction or exponent for $.sequence", false},
      {"summary empty", kItems, Summary("{}"), std::string(kItemsSummaryIncomplete), true},
      {"summary count in quotes", kItems, Summary(R"({"count":"3","hash":null,"attachment":null})"), "for $.items.count", false},
      {"summary count fraction", kItems, Summary(R"({"count":3.5,"hash":null,"attachment":null})"), "for $.items.count", false},
      {"summary count exponent", kItems, Summary(R"({"count":1e2,"hash":null,"attachment":null})"), "for $.items.count", false},
      {"summary count null", kItems, Summary(R"({"count":null,"hash":null,"attachment":null})"), "for $.items.count", false},
      {"summary count too big", kItems, Summary(R"({"count":9223372036854775808,"hash":null,"attachment":null})"), "for $.items.count", false},
      {"summary hash a number", kItems, Summary(R"({"count":3,"hash":5,"attachment":null})"), "for $.items.hash", false},
      {"summary attachment an array", kItems, Summary(R"({"count":3,"hash":null,"attachment":[]})"), "for $.items.attachment", false},
      {"summary hash empty", kItems, Summary(R"({"count":3,"hash":"","attachment":null})"), kItemsHashText, true},
      {"summary hash upper case", kItems, Summary(R"({"count":3,"hash":"sha256:)" + std::string(64, 'A') + R"(","attachment":null})"), kItemsHashText, true},
      // The document.
      {"repeated member with a bad first value", "\"sequence\":42", "\"sequence\":\"x\",\"sequence\":42", "for $.sequence", false},
      {"depth 65", "{\"schema\"", "{\"deep\":" + deep + ",\"schema\"", "nested deeper than 64 levels", false},
      {"block comment", "\"sequence\":42", "\"sequence\":42/*c*/", "not valid at line 1", false},
      {"line comment", "\"sequence\":42", "\"sequence\":42//c\n", "not valid at line 1", false},
      {"trailing comma", "\"authorization\":null}}", "\"authorization\":null,}}", "not valid at line 1", false},
      {"invalid UTF-8", "Sample Eraser", "Sample \xFF Eraser", "not valid at line 1", false},
      {"lone surrogate escape", "Sample Eraser", "Sample \\ud800 Eraser", "not valid at line 1", false},
      {"second document", "\"authorization\":null}}", "\"authorization\":null}} {}", "not valid at line 1", false},
  };
  // SCOPED_TRACE labels every failure with the case's name. Deserialize must throw, and returning
  // normally is reported as accepted.
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = Mutate(Golden(), c.find, c.replace);
    try {
      ErasureRecordSerializer::Deserialize(text);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& f) {
      // Every rejection, whatever its cause, carries this one kind and HRESULT, so only the
      // message tells the cases apart.
      EXPECT_EQ(f.Kind(), FailureKind::kBadJson);
      EXPECT_EQ(f.HResult(), 0x80131500u);
      // The time, hash, schema and items cases compare whole messages; the others, whose messages
      // also give a position, check only a part.
      if (c.exact) {
        EXPECT_EQ(f.Message(), c.message);
      } else {
        EXPECT_NE(f.Message().find(c.message), std::string::npos) << f.Message();
      }
    }
  }
}

// Input that is no record at all. A top-level null, blanks around it included, has its own
// message, and empty text fails parsing at byte 0. An array or string is refused at $, and a
// byte-order mark is refused before anything after it is read.
TEST(ErasureRecordSerializer, RejectsDocumentsThatAreNoRecord) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "The erasure record is null."},
      {" null ", "The erasure record is null."},
      {"", "The JSON text is not valid at line 1, column 1 (byte 0)."},
      {"[]", "Expected a JSON object for $ at line 1, column 1 (byte 0)."},
      {"\"record\"", "Expected a JSON object for $ at line 1, column 1 (byte 0)."},
      {"\xEF\xBB\xBF" + Golden(), "The JSON text starts with a byte-order mark at line 1, column 1 (byte 0)."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      ErasureRecordSerializer::Deserialize(text);
      ADD_FAILURE() << "accepted";
    } catch (const json::JsonFailure& f) {
      EXPECT_EQ(f.Kind(), FailureKind::kBadJson);
      EXPECT_EQ(f.Message(), message);
    }
  }
}

// One accepted input: the mutation, a text the compact output must contain, and a text it must not
// contain.
struct AcceptedCase {
  std::string name;
  std::string find;
  std::string replace;
  std::string written;  // a part of the compact text written back
  // An empty `absent` skips the check, since every text contains the empty string.
  std::string absent;   // a text the compact text must not hold (empty: no check)
};

// Each variation must still read and write back. `written` shows how the value was normalized, and
// `absent` shows that something was dropped or replaced.
TEST(ErasureRecordSerializer, AcceptsTheFreedomsOfTheFormat) {
  const std::string kItems = "\"items\":[";
  const std::string kStarted = "\"startedUtc\":\"2026-01-05T07:08:09Z\"";
  const std::string kHash = "sha256:" + std::string(64, 'e');
  // 63 nested arrays reach 64 levels under the root, the deepest allowed. The unknown member
  // holding them is not written back, so "deep" is absent.
  const std::string deep = std::string(63, '[') + std::string(63, ']');
  // Offsets shift to UTC: 12:00 at +02:00 or +0200 becomes 10:00Z, and 23:30 at -1:00 becomes
  // 00:30Z of the next day and year. A fraction is dropped, not rounded, so .9 stays at :00. A
  // repeated member takes its later value, and a repeated operator object replaces the whole
  // earlier one, so its "X" and "T" vanish. Numbers past a double are accepted in unknown members,
  // which are not written back, but rejected in integer members.
  const AcceptedCase cases[] = {
      {"reset null", "\"reset\":{", "\"reset\":null,\"x\":{", "\"anonymized\":true}", "\"reset\""},
      {"reset absent", "\"reset\":{", "\"x\":{", "\"anonymized\":true}", "\"reset\""},
      {"items null", kItems, "\"items\":null,\"x\":[", "\"items\":null,\"anonymized\"", ""},
      {"items empty list", kItems, "\"items\":[],\"x\":[", "\"items\":[],\"anonymized\"", ""},
      {"summary with nulls", kItems, Summary(R"({"count":3,"hash":null,"attachment":null})"),
       R"("items":{"count":3,"hash":null,"attachment":null},"anonymized")", ""},
      {"summary in other order", kItems,
       Summary(R"({"attachment":"items.csv","hash":")" + kHash + R"(","count":0})"),
       R"("items":{"count":0,"hash":")" + kHash + R"(","attachment":"items.csv"},"anonymized")", ""},
      {"offset with colon", kStarted, "\"startedUtc\":\"2025-03-01T12:00:00+02:00\"",
       "\"startedUtc\":\"2025-03-01T10:00:00Z\"", ""},
      {"offset without colon", kStarted, "\"startedUtc\":\"2025-03-01T12:00:00+0200\"",
       "\"startedUtc\":\"2025-03-01T10:00:00Z\"", ""},
      {"negative offset across the year", kStarted, "\"startedUtc\":\"2025-12-31T23:30:00-1:00\"",
       "\"startedUtc\":\"2026-01-01T00:30:00Z\"", ""},
      {"fraction dropped", kStarted, "\"startedUtc\":\"2025-03-01T10:00:00.9Z\"",
       "\"startedUtc\":\"2025-03-01T10:00:00Z\"", ""},
      {"later duplicate wins", "\"recordId\":", "\"recordId\":\"ffffffff-ffff-ffff-ffff-ffffffffffff\",\"recordId\":",
       "\"recordId\":\"00112233-4455-6677-8899-aabbccddeeff\"", "ffffffff"},
      {"repeated section is read anew", "\"operator\":{", "\"operator\":{\"account\":null,\"name\":\"X\",\"title\":\"T\",\"organization\":null,\"location\":null,\"contact\":null},\"operator\":{",
       "\"title\":null", "\"X\""},
      {"chain members null", "\"sequence\":42", "\"sequence\":null", "\"sequence\":null,\"previousRecordHash\":\"sha256:", ""},
      {"previous hash null", "\"previousRecordHash\":\"", "\"previousRecordHash\":null,\"x\":\"",
       "\"previousRecordHash\":null,\"product\"", ""},
      {"target trim null", "\"trim\":\"FileLevel\",\"shadowCopies\"", "\"trim\":null,\"shadowCopies\"",
       "\"note\":\"n\"},\"shadowCopies\"", ""},
      {"target shadow copies null", "\"shadowCopies\":{", "\"shadowCopies\":null,\"x\":{",
       "\"trim\":\"FileLevel\",\"disposition\"", ""},
      {"operator all null", "\"account\":\"CORP\\\\jdoe\",\"name\":\"J. Doe\"", "\"account\":null,\"name\":null",
       "\"operator\":{\"account\":null,\"name\":null,", ""},
      {"depth 64 in an unknown member", "{\"schema\"", "{\"deep\":" + deep + ",\"schema\"", "{\"schema\"", "deep"},
      {"numbers beyond a double in unknown members", "\"anonymized\":true", "\"anonymized\":true,\"x\":1e400,\"y\":[-1e400,{\"z\":1e99999}]", "\"anonymized\":true", "1e400"},
      {"unknown member of an item beyond a double", "\"message\":\"ok\"", "\"message\":\"ok\",\"size\":1e400", "\"message\":\"ok\"", "1e400"},
      {"escapes in names", "\"anonymized\":true", "\"\\u0061nonymized\":true", "\"anonymized\":true", ""},
  };
  // Compact throws on any rejection, so a refused variation fails the test through the uncaught
  // exception.
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = Compact(Mutate(Golden(), c.find, c.replace));
    EXPECT_NE(written.find(c.written), std::string::npos) << written;
    if (!c.absent.empty()) {
      EXPECT_EQ(written.find(c.absent), std::string::npos) << written;
    }
  }
}

// A default-constructed record writes every member in fixed order. Nullable members appear as
// null, required strings as empty, the time as the minimum instant, and enumerations as their
// defaults. The null reset is left out, and the schema is built from build_info::kSchemaHost.
TEST(ErasureRecordSerializer, ANewRecordIsWrittenWithTheDefaults) {
  const std::string expected =
      "{\"schema\":\"https://" + std::string(build_info::kSchemaHost) +
      "/norvane/erasure-record/1.0\",\"recordId\":\"00000000-0000-0000-0000-000000000000\","
      "\"sequence\":null,\"previousRecordHash\":null,"
      "\"product\":{\"name\":\"\",\"version\":\"\",\"build\":null,\"edition\":\"\"},"
      "\"host\":{\"computerName\":\"\",\"domain\":null,\"os\":null,\"environment\":\"Windows\"},"
      "\"operator\":{\"account\":null,\"name\":null,\"title\":null,\"organization\":null,"
      "\"location\":null,\"contact\":null},"
      "\"job\":{\"type\":\"DiskErase\",\"startedUtc\":\"0001-01-01T00:00:00Z\",\"endedUtc\":null,"
      "\"status\":\"Success\",\"classification\":null},"
      "\"method\":{\"id\":\"\",\"selectedId\":null,\"overrideReason\":null,\"nistMethod\":\"Clear\","
      "\"technique\":\"Overwrite\",\"passes\":[]},"
      "\"targets\":[],\"items\":null,\"anonymized\":false}";
  EXPECT_EQ(ErasureRecordSerializer::SerializeCompact(ErasureRecord{}), expected);

  ErasureRecord record;
  // A default target and a null target: the null one is written as null inside the list.
  record.targets.emplace_back(RecordTarget{});
  record.targets.emplace_back(std::nullopt);
  // An empty reset is written with all its members, unlike the null reset above, which is left
  // out.
  record.reset = RecordReset{};
  const std::string written = ErasureRecordSerializer::SerializeCompact(record);
  EXPECT_NE(written.find(
                "\"targets\":[{\"kind\":\"PhysicalDisk\",\"manufacturer\":null,\"model\":null,"
                "\"serialNumber\":null,\"firmware\":null,\"busType\":null,\"mediaType\":null,"
                "\"capacityBytes\":null,\"logicalSectorSize\":null,\"assetTag\":null,"
                "\"partition\":null,\"method\":null,\"result\":\"Success\",\"bytesWritten\":null,"
                "\"errors\":[],\"verification\":null,\"disposition\":null},null]"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("\"reset\":{\"method\":\"\",\"windowsBefore\":null,"
                         "\"preparedUtc\":\"0001-01-01T00:00:00Z\",\"trim\":null,\"note\":\"\","
                         "\"authorization\":null}}"),
            std::string::npos)
      << written;
  // A new record is a valid record: it reads back to itself.
  EXPECT_EQ(ErasureRecordSerializer::Deserialize(written), record);
}

// SerializeCanonical refuses a null reset method, which reading also rejects. SerializeCompact
// refuses a status it has no name for. Both messages name the path.
TEST(ErasureRecordSerializer, WritingRefusesWhatTheFormatCannotHold) {
  ErasureRecord record = ErasureRecordSerializer::Deserialize(Golden());
  record.reset->method = std::nullopt;  // an order without a reset method
  try {
    ErasureRecordSerializer::SerializeCanonical(record);
    ADD_FAILURE() << "written";
  } catch (const Failure& f) {
    EXPECT_EQ(f.Kind(), FailureKind::kBadJson);
    EXPECT_NE(f.Message().find("$.reset.method"), std::string::npos) << f.Message();
  }

  record = ErasureRecordSerializer::Deserialize(Golden());
  // The cast makes a RecordStatus with no declared name, so there is nothing to write for
  // $.job.status.
  record.job.status = static_cast<RecordStatus>(7);
  try {
    ErasureRecordSerializer::SerializeCompact(record);
    ADD_FAILURE() << "written";
  } catch (const Failure& f) {
    EXPECT_EQ(f.Kind(), FailureKind::kBadJson);
    EXPECT_NE(f.Message().find("$.job.status"), std::string::npos) << f.Message();
  }
}

// Writing refuses only what it cannot express. A foreign schema, a malformed hash and a negative
// summary count are written as they are, though Deserialize would reject each of them.
TEST(ErasureRecordSerializer, WritingDoesNotValidate) {
  ErasureRecord record;
  record.schema = "urn:other";
  record.previous_record_hash = "not a hash";
  // In the output the second argument appears as attachment (null) and the third as hash ("bad").
  record.items = RecordItems::Summary(-5, std::nullopt, "bad");
  const std::string written = ErasureRecordSerializer::SerializeCompact(record);
  EXPECT_NE(written.find("\"schema\":\"urn:other\""), std::string::npos);
  EXPECT_NE(written.find("\"items\":{\"count\":-5,\"hash\":\"bad\",\"attachment\":null}"),
            std::string::npos);
}

TEST(ErasureRecordSerializer, TextThatIsNoUtf8IsWrittenWithReplacementCharacters) {
  ErasureRecord record;
  // An encoded lone surrogate (one code unit without its partner) and a stray continuation
  // byte: one U+FFFD for each, escaped in the compact text and plain in the stored record.
  record.host.computer_name = "a\xED\xA0\x80" "b\x80";
  // Each bad sequence becomes one replacement character rather than failing the write.
  const std::string written = ErasureRecordSerializer::SerializeCompact(record);
  EXPECT_NE(written.find(R"("computerName":"a\uFFFDb\uFFFD")"), std::string::npos) << written;
  // The canonical writer makes the same replacements, so both forms agree on the characters and
  // differ only in how they spell them.
  const std::vector<uint8_t> canonical = ErasureRecordSerializer::SerializeCanonical(record);
  const std::string stored(canonical.begin(), canonical.end());
  EXPECT_NE(stored.find("\"computerName\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""), std::string::npos)
      << stored;
}

// IsHash takes an optional, and both nullopt and empty are false. The prefix must match in case
// and be followed by exactly 64 lower-case hex digits, so 63 digits, 65 digits or a "g" all fail.
TEST(ErasureRecordSerializer, IsHash) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(ErasureRecordSerializer::IsHash("sha256:" + hex));
  EXPECT_TRUE(ErasureRecordSerializer::IsHash("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(ErasureRecordSerializer::IsHash(std::nullopt));
  EXPECT_FALSE(ErasureRecordSerializer::IsHash(""));
  EXPECT_FALSE(ErasureRecordSerializer::IsHash("sha256:" + hex.substr(1)));
  EXPECT_FALSE(ErasureRecordSerializer::IsHash("sha256:" + hex + "a"));
  EXPECT_FALSE(ErasureRecordSerializer::IsHash("Sha256:" + hex));
  EXPECT_FALSE(ErasureRecordSerializer::IsHash("sha256:" + std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace tmnv
