#include "reset_order/reset_job.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "base/failure.h"
#include "platform/platform.h"
#include "support/fake_platform.h"
#include "support/file_system_wrapper.h"

namespace tmnv {
namespace {

using namespace std::string_literals;

constexpr char kPath[] = "C:\\Order\\reset-job.json";

bool AllAbsent(const ResetJobTarget& t) {
  return !t.VolumePath && !t.SharePath && !t.ShareUser && !t.SharePassword;
}

class ResetJobTest : public ::testing::Test {
 protected:
  ResetJob ReadBytes(const std::string& bytes) {
    fake_.files.AddFile(kPath, bytes);
    return ResetJob::Read(kPath);
  }

  // The failure that reading these bytes raises; a read that succeeds fails the test.
  Failure FailureOf(const std::string& bytes) {
    try {
      ReadBytes(bytes);
    } catch (const Failure& failure) {
      return failure;
    }
    ADD_FAILURE() << "read without failure";
    return Failure(FailureKind::kOther, "");
  }

  testing::FakePlatform fake_;
};

TEST_F(ResetJobTest, EmptyObjectGivesAllDefaults) {
  const ResetJob job = ReadBytes("{}");
  EXPECT_EQ(job.Version, 1);
  EXPECT_EQ(job.JobId, "");
  EXPECT_EQ(job.CreatedUtc, UtcTime());
  EXPECT_EQ(job.ComputerName, "");
  EXPECT_EQ(job.WindowsBefore, "");
  EXPECT_EQ(job.ResetMethod, "");
  EXPECT_EQ(job.EraseMethod, 5);
  EXPECT_FALSE(job.IsSsd);
  ASSERT_TRUE(job.Target.has_value());
  EXPECT_TRUE(AllAbsent(*job.Target));
  EXPECT_FALSE(job.Target->IsShare());
  EXPECT_FALSE(job.KeepFiles);
  EXPECT_FALSE(job.RecordTemplate || job.Authorization || job.RecordKey);
}

TEST_F(ResetJobTest, ReadsAFullOrder) {
  const ResetJob job = ReadBytes(R"({
    "version": 1,
    "jobId": "A-1042",
    "createdUtc": "2026-03-01T14:05:09Z",
    "computerName": "Razo's PC",
    "windowsBefore": "Windows 11 Pro 23H2",
    "resetMethod": "RemoveEverything",
    "eraseMethod": 2,
    "isSsd": true,
    "target": {
      "volumePath": "E:\\Evidence",
      "sharePath": "\\\\server\\share",
      "shareUser": "DOMAIN\\user",
      "sharePassword": "p\u00e4ss"
    },
    "keepFiles": true,
    "recordTemplate": "{\"schema\":\"x\",\"items\":[1,2]}",
    "authorization": "Ticket 7",
    "recordKey": "MIGHAgEAMBMG"
  })");
  EXPECT_EQ(job.Version, 1);
  EXPECT_EQ(job.JobId, "A-1042");
  EXPECT_EQ(job.CreatedUtc, UtcTime::FromParts(2026, 3, 1, 14, 5, 9));
  EXPECT_EQ(job.ComputerName, "Razo's PC");
  EXPECT_EQ(job.WindowsBefore, "Windows 11 Pro 23H2");
  EXPECT_EQ(job.ResetMethod, "RemoveEverything");
  EXPECT_EQ(job.EraseMethod, 2);
  EXPECT_TRUE(job.IsSsd);
  ASSERT_TRUE(job.Target.has_value());
  EXPECT_EQ(job.Target->VolumePath, "E:\\Evidence");
  EXPECT_EQ(job.Target->SharePath, "\\\\server\\share");
  EXPECT_EQ(job.Target->ShareUser, "DOMAIN\\user");
  EXPECT_EQ(job.Target->SharePassword, "p\xC3\xA4ss");
  EXPECT_TRUE(job.Target->IsShare());
  EXPECT_TRUE(job.KeepFiles);
  EXPECT_EQ(job.RecordTemplate, R"({"schema":"x","items":[1,2]})");
  EXPECT_EQ(job.Authorization, "Ticket 7");
  EXPECT_EQ(job.RecordKey, "MIGHAgEAMBMG");
}

TEST_F(ResetJobTest, NullStoresNoneForEveryTextAndTheTarget) {
  const ResetJob job = ReadBytes(R"({"jobId": null, "computerName": null, "windowsBefore": null,
    "resetMethod": null, "target": null, "recordTemplate": null, "authorization": null,
    "recordKey": null})");
  EXPECT_FALSE(job.JobId || job.ComputerName || job.WindowsBefore || job.ResetMethod);
  EXPECT_FALSE(job.Target.has_value());
  EXPECT_FALSE(job.RecordTemplate || job.Authorization || job.RecordKey);

  const ResetJob with_target = ReadBytes(R"({"target": {"volumePath": null, "sharePath": null,
    "shareUser": null, "sharePassword": null}})");
  ASSERT_TRUE(with_target.Target.has_value());
  EXPECT_TRUE(AllAbsent(*with_target.Target));
}

TEST_F(ResetJobTest, MemberRules) {
  // Names are matched exactly; unknown members are skipped whatever they hold.
  ResetJob job = ReadBytes(R"({"Version": 2, "JOBID": "x", "isShare": true, "jobId": "a",
    "extra": {"a": [1.5e300, {"b": null}]}, "jobId": "b", "eraseMethod": 9, "big": 1e400,
    "bigger": [-1e99999, 1e-400]})");
  EXPECT_EQ(job.Version, 1);
  EXPECT_EQ(job.JobId, "b");  // the later of two wins
  EXPECT_EQ(job.EraseMethod, 9);  // not compared with the defined methods

  // A target given twice is replaced as a whole.
  job = ReadBytes(R"({"target": {"sharePath": "\\\\a\\b", "shareUser": "u"},
    "target": {"sharePath": ""}})");
  ASSERT_TRUE(job.Target.has_value());
  EXPECT_EQ(job.Target->SharePath, "");
  EXPECT_FALSE(job.Target->ShareUser.has_value());
  EXPECT_FALSE(job.Target->IsShare());

  job = ReadBytes(R"({"version": 1, "eraseMethod": -2147483648})");
  EXPECT_EQ(job.EraseMethod, INT32_MIN);
}

TEST_F(ResetJobTest, NestingUpTo64LevelsIsSkippedDeeperFails) {
  // The root object is the first level.
  const std::string ok = "{\"x\": " + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_EQ(ReadBytes(ok).Version, 1);
  const std::string deep = "{\"x\": " + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_EQ(FailureOf(deep).Kind(), FailureKind::kBadJson);
}

TEST_F(ResetJobTest, CreatedUtcForms) {
  struct Case {
    std::string text;
    UtcTime expected;
  } const cases[] = {
      {"2026-03-01", UtcTime::FromParts(2026, 3, 1)},
      {"2026-03-01T14:05", UtcTime::FromParts(2026, 3, 1, 14, 5)},
      {"2026-03-01T14:05:09", UtcTime::FromParts(2026, 3, 1, 14, 5, 9)},
      {"2026-03-01T14:05:09Z", UtcTime::FromParts(2026, 3, 1, 14, 5, 9)},
      {"2026-03-01T14:05Z", UtcTime::FromParts(2026, 3, 1, 14, 5)},
      {"2026-03-01T14:05:09.5Z", UtcTime::FromParts(2026, 3, 1, 14, 5, 9, 5'000'000)},
      {"2026-03-01T14:05:09.1234567", UtcTime::FromParts(2026, 3, 1, 14, 5, 9, 1'234'567)},
      {"2026-03-01T14:05:09.123456789", UtcTime::FromParts(2026, 3, 1, 14, 5, 9, 1'234'567)},
      {"2026-03-01T16:05:09+02:00", UtcTime::FromParts(2026, 3, 1, 14, 5, 9)},
      {"2026-03-01T00:30:00-01:30", UtcTime::FromParts(2026, 3, 1, 2, 0)},
      {"2026-03-01T00:30:00+01:00", UtcTime::FromParts(2026, 2, 28, 23, 30)},
      {"0001-01-01T00:00:00", UtcTime()},
      {"9999-12-31T23:59:59.9999999", UtcTime(UtcTime::kMaxTicks)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadBytes("{\"createdUtc\": \"" + c.text + "\"}").CreatedUtc, c.expected) << c.text;
  }
}

TEST_F(ResetJobTest, ByteOrderMarksSelectTheEncoding) {
  // The same order in every encoding: "ü" and U+1F600 test the multi-byte forms.
  const std::u32string order = U"{\"computerName\": \"M\u00FCller \U0001F600\"}";
  const std::string expected = "M\xC3\xBCller \xF0\x9F\x98\x80";
  auto utf16 = [&](bool big) {
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    auto unit = [&](uint32_t u) {
      out += static_cast<char>(big ? u >> 8 : u & 0xFF);
      out += static_cast<char>(big ? u & 0xFF : u >> 8);
    };
    for (char32_t c : order) {
      if (c >= 0x10000) {
        unit(0xD800 + ((c - 0x10000) >> 10));
        unit(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        unit(c);
      }
    }
    return out;
  };
  auto utf32 = [&](bool big) {
    std::string out = big ? "\x00\x00\xFE\xFF"s : "\xFF\xFE\x00\x00"s;
    for (char32_t c : order) {
      for (int k = 0; k < 4; ++k) {
        const int shift = big ? 24 - 8 * k : 8 * k;
        out += static_cast<char>((c >> shift) & 0xFF);
      }
    }
    return out;
  };
  const std::string utf8 = "{\"computerName\": \"" + expected + "\"}";
  const std::string variants[] = {utf8, "\xEF\xBB\xBF" + utf8, utf16(false), utf16(true),
                                  utf32(false), utf32(true)};
  for (size_t i = 0; i < std::size(variants); ++i) {
    EXPECT_EQ(ReadBytes(variants[i]).ComputerName, expected) << "variant " << i;
  }
}

TEST_F(ResetJobTest, InvalidSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(ReadBytes("{\"jobId\": \"a\xFF" "b\xC3\"}").JobId, "a" + fffd + "b" + fffd);
  // UTF-16 LE: "{"jobId":"<lone high surrogate>"}" and a dangling last byte after the brace.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("{\"jobId\":\"")) utf16 += std::string{c, '\0'};
  utf16 += "\x00\xD8"s;
  for (char c : std::string("\"}")) utf16 += std::string{c, '\0'};
  EXPECT_EQ(ReadBytes(utf16).JobId, fffd);
  // A dangling byte after the closing brace decodes to U+FFFD, which is no white space.
  EXPECT_EQ(FailureOf(utf16 + "x").Kind(), FailureKind::kBadJson);
}

TEST_F(ResetJobTest, BadOrdersFailWithTheirKindAndMessage) {
  struct Case {
    std::string text;
    FailureKind kind;
    std::string message;  // empty: the JSON reader's own text, not pinned here
  };
  const std::string unsupported = std::string(kPath) + ": unsupported reset job version ";
  auto conversion = [](const char* where, int column, const char* expected) {
    return std::string("The JSON value of ") + where + " could not be converted to " + expected +
           " at line 1, column " + std::to_string(column) + " (byte " + std::to_string(column - 1) +
           ").";
  };
  const Case cases[] = {
      {"null", FailureKind::kBadData, unsupported},
      {" null ", FailureKind::kBadData, unsupported},
      {R"({"version": 2})", FailureKind::kBadData, unsupported + "2"},
      {R"({"version": 0})", FailureKind::kBadData, unsupported + "0"},
      {R"({"version": -1})", FailureKind::kBadData, unsupported + "-1"},
      {R"({"version": "1"})", FailureKind::kBadJson, conversion("$.version", 13, "a 32-bit integer")},
      {R"({"version": 1.0})", FailureKind::kBadJson, conversion("$.version", 13, "a 32-bit integer")},
      {R"({"version": 1e0})", FailureKind::kBadJson, conversion("$.version", 13, "a 32-bit integer")},
      {R"({"version": null})", FailureKind::kBadJson, conversion("$.version", 13, "a 32-bit integer")},
      {R"({"version": 1e400})", FailureKind::kBadJson, conversion("$.version", 13, "a 32-bit integer")},
      {R"({"x": 1e400, "eraseMethod": -1e400})", FailureKind::kBadJson,
       conversion("$.eraseMethod", 29, "a 32-bit integer")},
      {R"({"eraseMethod": 1.5})", FailureKind::kBadJson,
       conversion("$.eraseMethod", 17, "a 32-bit integer")},
      {R"({"eraseMethod": 4294967296})", FailureKind::kBadJson,
       conversion("$.eraseMethod", 17, "a 32-bit integer")},
      {R"({"eraseMethod": 2147483648})", FailureKind::kBadJson,
       conversion("$.eraseMethod", 17, "a 32-bit integer")},
      {R"({"eraseMethod": -2147483649})", FailureKind::kBadJson,
       conversion("$.eraseMethod", 17, "a 32-bit integer")},
      {R"({"isSsd": "true"})", FailureKind::kBadJson, conversion("$.isSsd", 11, "a boolean")},
      {R"({"isSsd": 1})", FailureKind::kBadJson, conversion("$.isSsd", 11, "a boolean")},
      {R"({"keepFiles": null})", FailureKind::kBadJson, conversion("$.keepFiles", 15, "a boolean")},
      {R"({"jobId": 5})", FailureKind::kBadJson, conversion("$.jobId", 11, "a string")},
      {R"({"recordTemplate": {}})", FailureKind::kBadJson,
       conversion("$.recordTemplate", 20, "a string")},
      {R"({"target": "E:\\"})", FailureKind::kBadJson,
       conversion("$.target", 12, "a reset job target")},
      {R"({"target": []})", FailureKind::kBadJson, conversion("$.target", 12, "a reset job target")},
      {R"({"target": {"sharePath": 1}})", FailureKind::kBadJson,
       conversion("$.target.sharePath", 26, "a string")},
      {R"({"createdUtc": null})", FailureKind::kBadJson,
       conversion("$.createdUtc", 16, "an ISO 8601 date-time")},
      {R"({"createdUtc": 20260301})", FailureKind::kBadJson,
       conversion("$.createdUtc", 16, "an ISO 8601 date-time")},
      {"[]", FailureKind::kBadJson, conversion("$", 1, "a reset job")},
      {"\"x\"", FailureKind::kBadJson, conversion("$", 1, "a reset job")},
      {"1", FailureKind::kBadJson, conversion("$", 1, "a reset job")},
      {"", FailureKind::kBadJson, ""},
      {"hello", FailureKind::kBadJson, ""},
      {"{} {}", FailureKind::kBadJson, ""},
      {"{/* note */}", FailureKind::kBadJson, ""},
      {"{} // note", FailureKind::kBadJson, ""},
      {R"({"jobId": "a",})", FailureKind::kBadJson, ""},
      {R"({"jobId": 'a'})", FailureKind::kBadJson, ""},
      {"{\"jobId\": \"a\x01\"}", FailureKind::kBadJson, ""},  // raw control character
  };
  for (const Case& c : cases) {
    const Failure failure = FailureOf(c.text);
    EXPECT_EQ(failure.Kind(), c.kind) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(failure.Message(), c.message) << c.text;
    }
    EXPECT_EQ(failure.HResult(), c.kind == FailureKind::kBadData ? 0x80131501u : 0x80131500u)
        << c.text;
  }
}

TEST_F(ResetJobTest, BadCreatedUtcTextsFail) {
  const char* const texts[] = {
      "", "2026-3-01", "2026-03-01 14:05:09", "2026-03-01t14:05:09", "2026-03-01T14",
      "2026-03-01T14:05:09z", "2026-03-01Z", "2026-13-01", "2026-02-29", "2026-03-01T24:00",
      "2026-03-01T14:60", "2026-03-01T14:05:60", "2026-03-01T14:05:09.", "2026-03-01T14:05:09+02",
      "2026-03-01T14:05:09+0200", "2026-03-01T14:05:09 ", " 2026-03-01",
      "0001-01-01T00:00:00+00:01",  // before the smallest time
      "9999-12-31T23:59:59-00:01",  // after the largest
      "2026-03-01T14:05:09.12345678901234567",  // more fraction digits than are read
  };
  for (const char* text : texts) {
    const Failure failure = FailureOf(std::string("{\"createdUtc\": \"") + text + "\"}");
    EXPECT_EQ(failure.Kind(), FailureKind::kBadJson) << text;
    EXPECT_EQ(failure.Message(),
              "The JSON value of $.createdUtc could not be converted to an ISO 8601 date-time at "
              "line 1, column 16 (byte 15).")
        << text;
  }
}

TEST_F(ResetJobTest, FailuresNeverQuoteTheOrder) {
  const char* const orders[] = {
      R"({"recordKey": "SECRETKEY", "sharePassword": SECRETPW})",
      R"({"target": {"sharePassword": "SECRETPW"}, "recordKey": SECRETKEY})",
      R"({"target": {"sharePassword": "SECRETPW" "recordKey": "SECRETKEY"}})",
      R"({"recordKey": "SECRETKEY\q"})",
      R"({"recordKey": ["SECRETKEY"]})",
      R"({"target": {"sharePassword": {"SECRETPW": 1}}})",
      R"({"createdUtc": "SECRETKEY"})",
      R"({"version": "SECRETKEY"})",
      R"({"SECRETKEY": 1,})",
      R"({"recordKey": "SECRETKEY")",
  };
  for (const char* order : orders) {
    const Failure failure = FailureOf(order);
    EXPECT_EQ(failure.Kind(), FailureKind::kBadJson) << order;
    EXPECT_EQ(failure.Message().find("SECRET"), std::string::npos) << failure.Message();
  }
}

TEST_F(ResetJobTest, FileFailuresReachTheCallerUnchanged) {
  fake_.files.AddDirectory("C:\\Order");
  try {
    ResetJob::Read("C:\\Order\\missing.json");
    ADD_FAILURE() << "read without failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kFileNotFound);
    EXPECT_TRUE(failure.Is(FailureKind::kIo));
  }
  try {
    ResetJob::Read("");
    ADD_FAILURE() << "read without failure";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.Is(FailureKind::kArgument));
  }
}

// An order file may hold 16 MiB; one byte more is refused before it is read, with a message
// that says why.
TEST_F(ResetJobTest, OrderOfMoreThan16MiBIsRefused) {
  std::string order = "{\"jobId\": \"big\"}";
  order.resize(ResetJob::kMaxFileBytes, ' ');
  EXPECT_EQ(ReadBytes(order).JobId, "big");

  order += ' ';
  const Failure failure = FailureOf(order);
  EXPECT_EQ(failure.Kind(), FailureKind::kBadData);
  EXPECT_EQ(failure.Message(),
            "The file is larger than 16 MiB (16777216 bytes), the most an order may hold.");
}

// Memory that runs out while the order is read is an input/output failure (code 8), which
// the run handles as an order that cannot be read.
TEST_F(ResetJobTest, MemoryRunningOutIsAnOrderThatCannotBeRead) {
  testing::OutOfMemoryReads no_memory(&fake_.files);
  platform::ScopedPlatform scope(platform::Platform{.files = &no_memory});
  fake_.files.AddFile(kPath, "{}");
  try {
    ResetJob::Read(kPath);
    ADD_FAILURE() << "read without failure";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.Is(FailureKind::kIo));
    EXPECT_EQ(failure.Win32Code(), 8u);
    EXPECT_EQ(failure.Message(),
              "Not enough memory resources are available to process this command. (read order, "
              "C:\\Order\\reset-job.json)");
  }
}

}  // namespace
}  // namespace tmnv
