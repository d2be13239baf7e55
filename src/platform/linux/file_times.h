#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "base/utc_time.h"

// Windows file times (100 ns ticks since 1601-01-01 UTC) and the kernel's timespec.
namespace tmnv::platform::linux_impl {

// 1601-01-01, where Windows file times start, in UtcTime's ticks.
inline constexpr int64_t kFileTimeOriginTicks = 504'911'232'000'000'000;
// 1970-01-01 as a Windows file time.
inline constexpr int64_t kUnixEpochFileTicks = UtcTime::kUnixEpochTicks - kFileTimeOriginTicks;

inline int64_t TicksOf(const struct timespec& time) {
  return kUnixEpochFileTicks + static_cast<int64_t>(time.tv_sec) * UtcTime::kTicksPerSecond +
         time.tv_nsec / 100;
}

// 0 leaves the time as it is (UTIME_OMIT).
inline struct timespec TimespecOf(int64_t ticks) {
  struct timespec time {};
  if (ticks == 0) {
    time.tv_nsec = UTIME_OMIT;
    return time;
  }
  int64_t seconds = (ticks - kUnixEpochFileTicks) / UtcTime::kTicksPerSecond;
  int64_t rest = (ticks - kUnixEpochFileTicks) % UtcTime::kTicksPerSecond;
  if (rest < 0) {
    rest += UtcTime::kTicksPerSecond;
    --seconds;
  }
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(rest * 100);
  return time;
}

}  // namespace tmnv::platform::linux_impl
