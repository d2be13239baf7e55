/*
 * Converts between 100 ns ticks since 0001-01-01 and calendar fields, and formats times as
 * fixed-width text. FromParts validates the fields and turns a date into days with DaysFromCivil.
 * Split inverts that with CivilFromDays plus integer division of the remaining ticks. Every field
 * getter and formatter goes through Split, so each call decodes the whole date again. No formatter
 * shows more than whole seconds except FormatIsoTrimmed.
 */
#include "base/utc_time.h"

#include <cstdio>

#include "base/failure.h"
#include "base/iso_time_scanner.h"

namespace tmnv {
namespace {

// Days since 0001-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil,
// shifted to that origin).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March so that February's leap day falls at its end. For 1970-01-01 this
  // gives y 1969, doy 306 and doe 135080, so days_since_1970 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days_since_1970 = era * 146097 + static_cast<int64_t>(doe) - 719468;
  // 719162 is the day count of the Unix epoch since 0001-01-01, equal to kUnixEpochTicks /
  // kTicksPerDay.
  return days_since_1970 + 719162;
}

void CivilFromDays(int64_t days_since_0001, int& year, int& month, int& day) {
  // Reverses the shift above, going back to days since 0000-03-01, the origin of the era
  // arithmetic.
  const int64_t z = days_since_0001 - 719162 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(y + (m <= 2));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

}  // namespace

UtcTime UtcTime::FromParts(int year, int month, int day, int hour, int minute, int second,
                           int64_t fraction_ticks) {
  // DaysInMonth is reached only after month has been checked to be 1..12, because the ||
  // short-circuits.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > iso_time::DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || fraction_ticks < 0 ||
      fraction_ticks >= kTicksPerSecond) {
    throw Failure(FailureKind::kArgumentOutOfRange, "The date or time is out of range");
  }
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // 0001-01-01 is day 0, so 0001-01-02 01:00:00 is kTicksPerDay plus 3600 * kTicksPerSecond ticks.
  return UtcTime(days * kTicksPerDay +
                 (static_cast<int64_t>(hour) * 3600 + minute * 60 + second) * kTicksPerSecond +
                 fraction_ticks);
}

UtcTime UtcTime::FromUnix(int64_t seconds, int64_t nanoseconds) {
  // Nanoseconds are cut to whole ticks by division, so 250 ns adds 2 ticks.
  return UtcTime(kUnixEpochTicks + seconds * kTicksPerSecond + nanoseconds / 100);
}

UtcTime::Civil UtcTime::Split() const {
  Civil c{};
  const int64_t days = ticks_ / kTicksPerDay;
  int64_t secs = (ticks_ % kTicksPerDay) / kTicksPerSecond;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

int UtcTime::Year() const { return Split().year; }
int UtcTime::Month() const { return Split().month; }
int UtcTime::Day() const { return Split().day; }
int UtcTime::Hour() const { return Split().hour; }
int UtcTime::Minute() const { return Split().minute; }
int UtcTime::Second() const { return Split().second; }

std::string UtcTime::FormatLogStamp() const {
  const Civil c = Split();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string UtcTime::FormatFileStamp() const {
  const Civil c = Split();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string UtcTime::FormatGeneral() const {
  const Civil c = Split();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", c.month, c.day, c.year, c.hour,
                c.minute, c.second);
  return buf;
}

std::string UtcTime::FormatIsoSeconds() const {
  const Civil c = Split();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::string UtcTime::FormatIsoTrimmed() const {
  std::string s = FormatIsoSeconds();
  int64_t fraction = FractionTicks();
  if (fraction == 0) return s;
  char digits[24];
  // 0.15 s is 1500000 ticks; it is printed as "1500000", trimmed to "15" and written as ".15Z".
  std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(fraction));
  std::string f(digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  s.pop_back();  // 'Z'
  return s + "." + f + "Z";
}

}  // namespace tmnv
