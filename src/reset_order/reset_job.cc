#include "reset_order/reset_job.h"

#include <charconv>
#include <functional>
#include <new>
#include <string_view>

#include "base/failure.h"
#include "base/iso_time_scanner.h"
#include "json/json_value.h"
#include "reset_order/text_file.h"

namespace tmnv {
namespace {

using iso_time::Digits;
using iso_time::Expect;
using json::JsonValue;
using json::ValueKind;

constexpr size_t kMaxDepth = 64;

// A bad-JSON failure about the value at `where` (a JSON path made of the order's own member
// names). The value itself is never quoted: the order holds a password and a private key.
[[noreturn]] void Unconvertible(const JsonValue& value, std::string_view where,
                                std::string_view expected) {
  throw json::JsonFailure("The JSON value of " + std::string(where) +
                              " could not be converted to " + std::string(expected) +
                              json::DescribePosition(value.position) + ".",
                          value.position);
}

int32_t ReadInt32(const JsonValue& value, std::string_view where) {
  constexpr std::string_view kExpected = "a 32-bit integer";
  if (value.kind != ValueKind::kNumber) Unconvertible(value, where, kExpected);
  const std::string& raw = value.text;
  // An integer only: no fraction and no exponent, even when its value would be whole.
  if (raw.find_first_of(".eE") != std::string::npos) Unconvertible(value, where, kExpected);
  int32_t number = 0;
  const char* end = raw.data() + raw.size();
  const auto [stop, error] = std::from_chars(raw.data(), end, number);
  if (error != std::errc() || stop != end) Unconvertible(value, where, kExpected);
  return number;
}

bool ReadBool(const JsonValue& value, std::string_view where) {
  if (value.kind != ValueKind::kBool) Unconvertible(value, where, "a boolean");
  return value.boolean;
}

std::optional<std::string> ReadText(JsonValue& value, std::string_view where) {
  if (value.IsNull()) return std::nullopt;
  if (value.kind != ValueKind::kString) Unconvertible(value, where, "a string");
  return std::move(value.text);
}

// An ISO 8601 date-time in the extended form: yyyy-MM-dd, or that with "T" and HH:mm or
// HH:mm:ss (seconds with an optional fraction), the time followed by an optional "Z" or
// +HH:mm / -HH:mm. With a zone the result is that instant in UTC; without one the clock value
// is kept as it stands. Fraction digits beyond the seventh are read but dropped.
std::optional<UtcTime> ParseIsoTime(std::string_view s) {
  size_t i = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t fraction = 0;
  if (!Digits(s, i, 4, year) || !Expect(s, i, '-') || !Digits(s, i, 2, month) ||
      !Expect(s, i, '-') || !Digits(s, i, 2, day)) {
    return std::nullopt;
  }
  int64_t offset_minutes = 0;
  if (i < s.size()) {
    if (!Expect(s, i, 'T') || !Digits(s, i, 2, hour) || !Expect(s, i, ':') ||
        !Digits(s, i, 2, minute)) {
      return std::nullopt;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!Digits(s, i, 2, second)) return std::nullopt;
      if (i < s.size() && s[i] == '.') {
        ++i;
        constexpr size_t kMaxFractionDigits = 16;
        size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < kMaxFractionDigits) {
          if (digits < 7) fraction = fraction * 10 + (s[i] - '0');
          ++digits;
          ++i;
        }
        if (digits == 0) return std::nullopt;
        for (size_t k = digits; k < 7; ++k) fraction *= 10;
      }
    }
    if (i < s.size()) {
      const char sign = s[i++];
      if (sign == 'Z') {
        // UTC as it stands
      } else if (sign == '+' || sign == '-') {
        int offset_hours = 0, offset_mins = 0;
        if (!Digits(s, i, 2, offset_hours) || !Expect(s, i, ':') ||
            !Digits(s, i, 2, offset_mins) || offset_hours > 23 || offset_mins > 59) {
          return std::nullopt;
        }
        offset_minutes = (sign == '+' ? 1 : -1) * (offset_hours * 60 + offset_mins);
      } else {
        return std::nullopt;
      }
    }
    if (i != s.size()) return std::nullopt;
  }
  UtcTime local;
  try {
    local = UtcTime::FromParts(year, month, day, hour, minute, second, fraction);
  } catch (const Failure&) {
    return std::nullopt;
  }
  const int64_t ticks = local.Ticks() - offset_minutes * 60 * UtcTime::kTicksPerSecond;
  if (ticks < 0 || ticks > UtcTime::kMaxTicks) return std::nullopt;
  return UtcTime(ticks);
}

UtcTime ReadTime(const JsonValue& value, std::string_view where) {
  constexpr std::string_view kExpected = "an ISO 8601 date-time";
  if (value.kind != ValueKind::kString) Unconvertible(value, where, kExpected);
  const std::optional<UtcTime> time = ParseIsoTime(value.text);
  if (!time) Unconvertible(value, where, kExpected);
  return *time;
}

std::optional<ResetJobTarget> ReadTarget(JsonValue& value) {
  if (value.IsNull()) return std::nullopt;
  if (value.kind != ValueKind::kObject) Unconvertible(value, "$.target", "a reset job target");
  ResetJobTarget target;
  for (auto& [name, member] : value.members) {
    if (name == "volumePath") {
      target.VolumePath = ReadText(member, "$.target.volumePath");
    } else if (name == "sharePath") {
      target.SharePath = ReadText(member, "$.target.sharePath");
    } else if (name == "shareUser") {
      target.ShareUser = ReadText(member, "$.target.shareUser");
    } else if (name == "sharePassword") {
      target.SharePassword = ReadText(member, "$.target.sharePassword");
    }
  }
  return target;
}

// The order's text as `read_text` reads it. A file larger than an order may be is refused
// before it is read, with a message that says so.
std::string ReadOrderText(const std::function<std::string()>& read_text) {
  try {
    return read_text();
  } catch (const Failure& failure) {
    if (failure.Win32Code() != win32::kFileTooLarge) throw;
    throw Failure(FailureKind::kBadData, "The file is larger than 16 MiB (" +
                                             std::to_string(ResetJob::kMaxFileBytes) +
                                             " bytes), the most an order may hold.");
  }
}

// Reads and parses the order; `path` names it in failures. Memory that runs out while the
// order is read or parsed makes an order that cannot be read, like any other, so that the
// caller still leaves its log. Everything the attempt took is released by the time the
// failure leaves here.
ResetJob ReadOrder(const std::function<std::string()>& read_text, const std::string& path) {
  try {
    return ResetJob::Parse(ReadOrderText(read_text), path);
  } catch (const std::bad_alloc&) {
    throw FailureFromWin32(win32::kNotEnoughMemory,
                           Win32ErrorText(win32::kNotEnoughMemory) + " (read order, " + path + ")");
  }
}

}  // namespace

ResetJob ResetJob::Parse(std::string_view text, const std::string& path) {
  JsonValue root = json::Parse(text, kMaxDepth);
  const std::string unsupported = path + ": unsupported reset job version ";
  if (root.IsNull()) throw Failure(FailureKind::kBadData, unsupported);
  if (root.kind != ValueKind::kObject) Unconvertible(root, "$", "a reset job");

  // Members in any order; unknown ones are skipped and a repeated one is read again, so the
  // later value wins.
  ResetJob job;
  for (auto& [name, value] : root.members) {
    if (name == "version") {
      job.Version = ReadInt32(value, "$.version");
    } else if (name == "jobId") {
      job.JobId = ReadText(value, "$.jobId");
    } else if (name == "createdUtc") {
      job.CreatedUtc = ReadTime(value, "$.createdUtc");
    } else if (name == "computerName") {
      job.ComputerName = ReadText(value, "$.computerName");
    } else if (name == "windowsBefore") {
      job.WindowsBefore = ReadText(value, "$.windowsBefore");
    } else if (name == "resetMethod") {
      job.ResetMethod = ReadText(value, "$.resetMethod");
    } else if (name == "eraseMethod") {
      job.EraseMethod = ReadInt32(value, "$.eraseMethod");
    } else if (name == "isSsd") {
      job.IsSsd = ReadBool(value, "$.isSsd");
    } else if (name == "target") {
      job.Target = ReadTarget(value);
    } else if (name == "keepFiles") {
      job.KeepFiles = ReadBool(value, "$.keepFiles");
    } else if (name == "recordTemplate") {
      job.RecordTemplate = ReadText(value, "$.recordTemplate");
    } else if (name == "authorization") {
      job.Authorization = ReadText(value, "$.authorization");
    } else if (name == "recordKey") {
      job.RecordKey = ReadText(value, "$.recordKey");
    }
  }
  if (job.Version != 1) throw Failure(FailureKind::kBadData, unsupported + std::to_string(job.Version));
  return job;
}

ResetJob ResetJob::Read(const std::string& path) {
  if (path.empty()) throw Failure(FailureKind::kArgument, "The path of the order is empty");
  return ReadOrder([&] { return ReadAllText(path, kMaxFileBytes); }, path);
}

ResetJob ResetJob::Read(platform::Folder& folder, std::string_view name, const std::string& path,
                        platform::EntryIdentity* read) {
  return ReadOrder([&] { return ReadAllText(folder, name, kMaxFileBytes, read); }, path);
}

}  // namespace tmnv
