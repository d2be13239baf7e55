#include "erasure_records/record_time.h"

namespace tmnv {
namespace {

// Reads exactly `count` decimal digits at `i`; none when any is missing.
std::optional<int> Digits(std::string_view text, size_t& i, size_t count) {
  if (i + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t k = 0; k < count; ++k) {
    const char c = text[i + k];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  i += count;
  return value;
}

bool Expect(std::string_view text, size_t& i, char c) {
  if (i >= text.size() || text[i] != c) return false;
  ++i;
  return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<UtcTime> ParseRecordTime(std::string_view text) {
  size_t i = 0;
  auto year = Digits(text, i, 4);
  if (!year || !Expect(text, i, '-')) return std::nullopt;
  auto month = Digits(text, i, 2);
  if (!month || !Expect(text, i, '-')) return std::nullopt;
  auto day = Digits(text, i, 2);
  if (!day || !Expect(text, i, 'T')) return std::nullopt;
  auto hour = Digits(text, i, 2);
  if (!hour || !Expect(text, i, ':')) return std::nullopt;
  auto minute = Digits(text, i, 2);
  if (!minute || !Expect(text, i, ':')) return std::nullopt;
  auto second = Digits(text, i, 2);
  if (!second) return std::nullopt;

  int64_t fraction_ticks = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t digits = 0;
    int64_t scale = UtcTime::kTicksPerSecond;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 8) {
      scale /= 10;
      fraction_ticks += (text[i] - '0') * scale;
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 7) return std::nullopt;
  }

  // The zone designator is required: a time without one names no instant.
  if (i >= text.size()) return std::nullopt;
  int64_t offset_minutes = 0;
  if (text[i] == 'Z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    const int sign = text[i] == '-' ? -1 : 1;
    ++i;
    // One or two hour digits, an optional colon, two minute digits: the length of what is left
    // tells the hour digits apart from the minute digits.
    const std::string_view rest = text.substr(i);
    const size_t colon = rest.find(':');
    size_t hour_digits = 0;
    if (colon != std::string_view::npos) {
      hour_digits = colon;
    } else if (rest.size() == 3 || rest.size() == 4) {
      hour_digits = rest.size() - 2;
    }
    if (hour_digits < 1 || hour_digits > 2) return std::nullopt;
    auto offset_hours = Digits(text, i, hour_digits);
    if (!offset_hours) return std::nullopt;
    if (colon != std::string_view::npos) ++i;
    auto offset_mins = Digits(text, i, 2);
    if (!offset_mins || *offset_hours > 23 || *offset_mins > 59) return std::nullopt;
    offset_minutes = sign * (*offset_hours * 60 + *offset_mins);
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 ||
      *day > DaysInMonth(*year, *month) || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const UtcTime local =
      UtcTime::FromParts(*year, *month, *day, *hour, *minute, *second, fraction_ticks);
  const int64_t ticks = local.Ticks() - offset_minutes * 60 * UtcTime::kTicksPerSecond;
  // An offset may carry the instant past either end of the calendar; such a time cannot be held.
  if (ticks < 0 || ticks > UtcTime::kMaxTicks) return std::nullopt;
  return UtcTime(ticks);
}

std::string RecordTimeFailureText(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += "\" is not an ISO 8601 time with \"Z\" or a UTC offset.";
  return out;
}

std::string FormatRecordTime(UtcTime time) { return time.FormatIsoSeconds(); }

}  // namespace tmnv
