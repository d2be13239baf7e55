#include "erasure_records/record_time.h"

#include "base/iso_time_scanner.h"

namespace tmnv {

namespace {

using iso_time::DaysInMonth;
using iso_time::Digits;
using iso_time::Expect;

}  // namespace

std::optional<UtcTime> ParseRecordTime(std::string_view text) {
  size_t i = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, i, 4, year) || !Expect(text, i, '-') || !Digits(text, i, 2, month) ||
      !Expect(text, i, '-') || !Digits(text, i, 2, day) || !Expect(text, i, 'T') ||
      !Digits(text, i, 2, hour) || !Expect(text, i, ':') || !Digits(text, i, 2, minute) ||
      !Expect(text, i, ':') || !Digits(text, i, 2, second)) {
    return std::nullopt;
  }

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
    int offset_hours = 0, offset_mins = 0;
    if (!Digits(text, i, hour_digits, offset_hours)) return std::nullopt;
    if (colon != std::string_view::npos) ++i;
    if (!Digits(text, i, 2, offset_mins) || offset_hours > 23 || offset_mins > 59) {
      return std::nullopt;
    }
    offset_minutes = sign * (offset_hours * 60 + offset_mins);
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const UtcTime local = UtcTime::FromParts(year, month, day, hour, minute, second, fraction_ticks);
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
