/*
 * Checks UtcTime: its five text formats at both ends of its range, splitting a time into parts and
 * building it back, and FromParts refusing out-of-range fields. Formatting truncates and never
 * rounds.
 */
#include "base/utc_time.h"

#include <gtest/gtest.h>

#include "base/failure.h"

namespace tmnv {
namespace {

// One time with the expected text of each of the five formatters.
struct FormatCase {
  UtcTime time;
  const char* log_stamp;
  const char* file_stamp;
  const char* general;
  const char* iso_seconds;
  const char* iso_trimmed;
};

TEST(UtcTimeTest, FormatsTruncateAndCoverTheWholeRange) {
  // Only FormatIsoTrimmed shows the fraction, with trailing zeros removed. A zero fraction is
  // omitted, 1'200'000 ticks show as .12, and one tick shows as .0000001. The first and last cases
  // are the earliest time and the last tick.
  const FormatCase cases[] = {
      {UtcTime(0), "0001-01-01 00:00:00", "00010101_000000", "01/01/0001 00:00:00",
       "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      // Never rounded up: .9999999 stays in its second.
      {UtcTime::FromParts(2026, 3, 1, 14, 5, 9, 9'999'999), "2026-03-01 14:05:09",
       "20260301_140509", "03/01/2026 14:05:09", "2026-03-01T14:05:09Z",
       "2026-03-01T14:05:09.9999999Z"},
      {UtcTime::FromParts(2024, 2, 29, 23, 59, 59, 1), "2024-02-29 23:59:59", "20240229_235959",
       "02/29/2024 23:59:59", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59.0000001Z"},
      {UtcTime::FromParts(2000, 12, 31, 0, 0, 0, 1'200'000), "2000-12-31 00:00:00",
       "20001231_000000", "12/31/2000 00:00:00", "2000-12-31T00:00:00Z", "2000-12-31T00:00:00.12Z"},
      {UtcTime(UtcTime::kMaxTicks), "9999-12-31 23:59:59", "99991231_235959", "12/31/9999 23:59:59",
       "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.9999999Z"},
      {UtcTime::FromUnix(0), "1970-01-01 00:00:00", "19700101_000000", "01/01/1970 00:00:00",
       "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {UtcTime::FromUnix(1'772'373'909, 999'999'999), "2026-03-01 14:05:09", "20260301_140509",
       "03/01/2026 14:05:09", "2026-03-01T14:05:09Z", "2026-03-01T14:05:09.9999999Z"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.log_stamp);
    EXPECT_EQ(c.time.FormatLogStamp(), c.log_stamp);
    EXPECT_EQ(c.time.FormatFileStamp(), c.file_stamp);
    EXPECT_EQ(c.time.FormatGeneral(), c.general);
    EXPECT_EQ(c.time.FormatIsoSeconds(), c.iso_seconds);
    EXPECT_EQ(c.time.FormatIsoTrimmed(), c.iso_trimmed);
  }
}

TEST(UtcTimeTest, PartsRoundTripAndTruncate) {
  // The fraction is given in ticks, here 1234, and TruncatedToSecond drops it.
  const UtcTime t = UtcTime::FromParts(1999, 12, 31, 23, 58, 7, 1234);
  EXPECT_EQ(t.Year(), 1999);
  EXPECT_EQ(t.Month(), 12);
  EXPECT_EQ(t.Day(), 31);
  EXPECT_EQ(t.Hour(), 23);
  EXPECT_EQ(t.Minute(), 58);
  EXPECT_EQ(t.Second(), 7);
  EXPECT_EQ(t.FractionTicks(), 1234);
  EXPECT_EQ(t.TruncatedToSecond(), UtcTime::FromParts(1999, 12, 31, 23, 58, 7));
  // Time parts left out of FromParts are zero.
  EXPECT_EQ(UtcTime::FromParts(1970, 1, 1).Ticks(), UtcTime::kUnixEpochTicks);
  EXPECT_EQ(UtcTime::FromParts(9999, 12, 31, 23, 59, 59, 9'999'999).Ticks(), UtcTime::kMaxTicks);
}

TEST(UtcTimeTest, FromPartsRefusesFieldsOutOfRange) {
  struct Case {
    int year, month, day, hour, minute, second;
    int64_t fraction;
  };
  // Each row breaks one field. Year must be 1 to 9999 and month 1 to 12. The day must fit its
  // month and leap year, so a century year not divisible by 400 has no 29 February. Hour must be 0
  // to 23, minute and second 0 to 59, and the fraction 0 to one tick short of a second.
  const Case cases[] = {
      {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0},
      {2026, 0, 1, 0, 0, 0, 0},  {2026, 13, 1, 0, 0, 0, 0},
      {2026, 1, 0, 0, 0, 0, 0},  {2026, 4, 31, 0, 0, 0, 0},
      {2025, 2, 29, 0, 0, 0, 0}, {2100, 2, 29, 0, 0, 0, 0},
      {2026, 1, 1, 24, 0, 0, 0}, {2026, 1, 1, -1, 0, 0, 0},
      {2026, 1, 1, 0, 60, 0, 0}, {2026, 1, 1, 0, 0, 60, 0},
      {2026, 1, 1, 0, 0, 0, -1}, {2026, 1, 1, 0, 0, 0, UtcTime::kTicksPerSecond},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour
                                    << ":" << c.minute << ":" << c.second << "." << c.fraction);
    try {
      UtcTime::FromParts(c.year, c.month, c.day, c.hour, c.minute, c.second, c.fraction);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& f) {
      // The out-of-range kind also counts as an argument failure.
      EXPECT_EQ(f.Kind(), FailureKind::kArgumentOutOfRange);
      EXPECT_TRUE(f.Is(FailureKind::kArgument));
    }
  }
  // The leap rules themselves: 2000 and 2024 have a 29 February.
  EXPECT_NO_THROW(UtcTime::FromParts(2000, 2, 29));
  EXPECT_NO_THROW(UtcTime::FromParts(2024, 2, 29));
}

}  // namespace
}  // namespace tmnv
