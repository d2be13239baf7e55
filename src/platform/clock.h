#pragma once

#include <cstdint>

#include "base/utc_time.h"

namespace tmnv::platform {

// Time. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  // The UTC wall-clock time.
  virtual UtcTime UtcNow() = 0;
  // A monotonic counter of elapsed time in 100 ns ticks (its origin means nothing).
  virtual int64_t ElapsedTicks() = 0;
  // Sleeps the calling thread.
  virtual void Sleep(int64_t milliseconds) = 0;
};

}  // namespace tmnv::platform
