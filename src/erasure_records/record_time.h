#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/utc_time.h"

namespace tmnv {

// Reads a record time: "yyyy-MM-ddTHH:mm:ss", optionally "." and one to seven fraction digits,
// then "Z" or a UTC offset (a sign, one or two hour digits, an optional ":" and two minute
// digits). Nothing else may stand before or after. A time with an offset is converted to the
// same instant in UTC; the fraction is kept. None when the text has another form, names no real
// date or time, or lands outside the years 1 to 9999.
std::optional<UtcTime> ParseRecordTime(std::string_view text);

// The failure text of a time that cannot be read: the text as read in quotation marks, then
// ` is not an ISO 8601 time with "Z" or a UTC offset.`
std::string RecordTimeFailureText(std::string_view text);

// Writes a record time: "yyyy-MM-ddTHH:mm:ssZ", the fraction dropped, not rounded.
std::string FormatRecordTime(UtcTime time);

}  // namespace tmnv
