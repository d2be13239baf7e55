#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tmnv {

// A UTC point in time as 100 ns ticks since 0001-01-01 00:00:00 in the proleptic Gregorian
// calendar, so that year 1 (the default of an order's creation time) and seven fraction
// digits both work. Every formatter drops the fraction it does not show; none rounds.
class UtcTime {
 public:
  static constexpr int64_t kTicksPerSecond = 10'000'000;
  static constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
  // 9999-12-31 23:59:59.9999999
  static constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;

  constexpr UtcTime() = default;
  constexpr explicit UtcTime(int64_t ticks) : ticks_(ticks) {}

  // Fails with an argument-out-of-range failure for a date outside 0001-01-01..9999-12-31 or
  // a field out of range.
  static UtcTime FromParts(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0, int64_t fraction_ticks = 0);
  // Ticks of the Unix epoch 1970-01-01.
  static constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;
  static UtcTime FromUnix(int64_t seconds, int64_t nanoseconds = 0);

  constexpr int64_t Ticks() const { return ticks_; }
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int64_t FractionTicks() const { return ticks_ % kTicksPerSecond; }
  UtcTime TruncatedToSecond() const { return UtcTime(ticks_ - FractionTicks()); }

  // "yyyy-MM-dd HH:mm:ss" (log lines)
  std::string FormatLogStamp() const;
  // "yyyyMMdd_HHmmss" (file and folder stamps)
  std::string FormatFileStamp() const;
  // "MM/dd/yyyy HH:mm:ss" (the invariant general form of a time argument of a log line)
  std::string FormatGeneral() const;
  // "yyyy-MM-ddTHH:mm:ssZ" (whole seconds)
  std::string FormatIsoSeconds() const;
  // "yyyy-MM-ddTHH:mm:ss[.f{1,7}]Z": the fraction only when there is one, trailing zeros dropped
  std::string FormatIsoTrimmed() const;

  friend constexpr auto operator<=>(UtcTime, UtcTime) = default;

 private:
  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil Split() const;
  int64_t ticks_ = 0;
};

}  // namespace tmnv
