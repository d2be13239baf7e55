/*
 * Tests the two halves of record conventions. ParseRecordTime, FormatRecordTime and
 * RecordTimeFailureText read ISO 8601 record times that must carry a zone, and write them in UTC.
 * ParseRecordEnum and EnumName map record enum values to and from their declared names.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "erasure_records/record_enums.h"
#include "erasure_records/record_time.h"

namespace tmnv {
namespace {

TEST(RecordTime, ReadsTheTwoFormsWithZoneDesignators) {
  // Each pair is the text read and the UTC text FormatIsoTrimmed gives back. An offset may drop
  // its colon or use a single hour digit, and it is subtracted: 05:30 at -04:30 becomes 10:00, and
  // 00:30 at +01:00 moves back into the previous day and year. A fraction keeps exactly the digits
  // written, up to seven.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00.1234567Z", "2025-03-01T10:00:00.1234567Z"},
      {"2025-03-01T10:00:00.5Z", "2025-03-01T10:00:00.5Z"},
      {"2025-03-01T12:00:00+02:00", "2025-03-01T10:00:00Z"},
      {"2025-03-01T12:00:00+0200", "2025-03-01T10:00:00Z"},
      {"2025-03-01T12:00:00+2:00", "2025-03-01T10:00:00Z"},
      {"2025-03-01T12:00:00+200", "2025-03-01T10:00:00Z"},
      {"2025-03-01T05:30:00-04:30", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00.25+00:00", "2025-03-01T10:00:00.25Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.9999999Z"},
      {"2000-01-01T00:30:00+01:00", "1999-12-31T23:30:00Z"},
  };
  for (const auto& [text, utc] : cases) {
    SCOPED_TRACE(text);
    const std::optional<UtcTime> time = ParseRecordTime(text);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(time->FormatIsoTrimmed(), utc);
  }
}

TEST(RecordTime, RefusesEveryOtherForm) {
  // Refused forms include lower-case T or Z, a missing zone or missing seconds, an empty fraction
  // or eight fraction digits, and any surrounding space. Also refused are offsets with hour 24,
  // minute 60 or three hour digits, impossible calendar days, year 0, and offsets that move the
  // UTC time before year 1 or past year 9999.
  const char* cases[] = {
      "",
      "2025-03-01T10:00:00",
      "2025-03-01 10:00:00Z",
      "2025-03-01T10:00:00z",
      "2025-03-01t10:00:00Z",
      "2025-03-01T10:00Z",
      "2025-3-01T10:00:00Z",
      "25-03-01T10:00:00Z",
      "2025-03-01T10:00:00.Z",
      "2025-03-01T10:00:00.12345678Z",
      "2025-03-01T10:00:00Z ",
      " 2025-03-01T10:00:00Z",
      "2025-03-01T10:00:00ZZ",
      "2025-03-01T10:00:00+02",
      "2025-03-01T10:00:00+02:0",
      "2025-03-01T10:00:00+02:60",
      "2025-03-01T10:00:00+24:00",
      "2025-03-01T10:00:00+002:00",
      "2025-03-01T10:00:00 +02:00",
      "2025-02-29T10:00:00Z",
      "2025-04-31T10:00:00Z",
      "2025-13-01T10:00:00Z",
      "2025-00-01T10:00:00Z",
      "0000-01-01T00:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T10:60:00Z",
      "2025-03-01T10:00:60Z",
      "0001-01-01T00:00:00+00:01",
      "9999-12-31T23:59:59-00:01",
      ("\xEF\xBC\x92" "025-03-01T10:00:00Z"),  // a full-width digit
  };
  for (const char* text : cases) {
    // A full-width digit is refused as well, so only ASCII digits count.
    EXPECT_FALSE(ParseRecordTime(text).has_value()) << text;
  }
}

TEST(RecordTime, WritesWholeSecondsWithZ) {
  // The fraction is dropped, not rounded, so .9 still gives :00. A default UtcTime is written as
  // the first second of year 1.
  EXPECT_EQ(FormatRecordTime(*ParseRecordTime("2025-03-01T10:00:00.9Z")), "2025-03-01T10:00:00Z");
  EXPECT_EQ(FormatRecordTime(UtcTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(RecordTimeFailureText("2025-03-01T10:00:00"),
            "\"2025-03-01T10:00:00\" is not an ISO 8601 time with \"Z\" or a UTC offset.");
}

TEST(RecordEnum, ReadsNamesTrimmedAndWithoutRegardToCase) {
  EXPECT_EQ(ParseRecordEnum<RecordMediaType>("ssd"), RecordMediaType::SSD);
  EXPECT_EQ(ParseRecordEnum<RecordMediaType>(" SSD "), RecordMediaType::SSD);
  EXPECT_EQ(ParseRecordEnum<RecordMediaType>("Ssd"), RecordMediaType::SSD);
  // A tab and the multi-byte characters around the name are trimmed just like ASCII spaces.
  EXPECT_EQ(ParseRecordEnum<RecordMediaType>("\t\xC2\xA0hdd\xE3\x80\x80"), RecordMediaType::HDD);
  EXPECT_EQ(ParseRecordEnum<RecordTargetResult>("failed"), RecordTargetResult::Failed);
  EXPECT_EQ(ParseRecordEnum<RecordDisposition>("OTHER"), RecordDisposition::Other);
  // Only names are accepted: numeric values, signs, hex, empty or blank text, lists, inner spaces
  // and plural forms are all refused.
  const char* refused[] = {"1", " 1 ", "+1", " +1 ", "-0", "", " ", "SSD,HDD", "SS D", "SSDs", "0x1"};
  for (const char* text : refused) {
    EXPECT_FALSE(ParseRecordEnum<RecordMediaType>(text).has_value()) << text;
  }
}

TEST(RecordEnum, NamesAreTheDeclaredOnes) {
  EXPECT_EQ(EnumName(RecordMediaType::SSD), "SSD");
  EXPECT_EQ(EnumName(RecordJobType::ResetForSale), "ResetForSale");
  EXPECT_EQ(EnumName(VerificationMethod::CompletionStatus), "CompletionStatus");
  // A value outside the declared ones, above or below them, has an empty name.
  EXPECT_EQ(EnumName(static_cast<RecordStatus>(4)), "");
  EXPECT_EQ(EnumName(static_cast<RecordStatus>(-1)), "");
  EXPECT_EQ(static_cast<int32_t>(RecordDisposition::Other), 4);
  // A value-initialized RecordEnvironment is zero, which must be Windows.
  EXPECT_EQ(RecordEnvironment{}, RecordEnvironment::Windows);
}

}  // namespace
}  // namespace tmnv
