/*
 * Gives the Linux process one shared clock: wall time from CLOCK_REALTIME as a UtcTime, monotonic
 * elapsed ticks from CLOCK_MONOTONIC, and a sleep that outlasts signals.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

#include "platform/linux/linux_parts.h"

namespace tmnv::platform::linux_impl {
namespace {

class LinuxClockImpl final : public Clock {
 public:
  UtcTime UtcNow() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return UtcTime::FromUnix(now.tv_sec, now.tv_nsec);
  }

  int64_t ElapsedTicks() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are taken in hundreds of nanoseconds, and the remainder below 100 ns is dropped.
    return static_cast<int64_t>(now.tv_sec) * UtcTime::kTicksPerSecond + now.tv_nsec / 100;
  }

  void Sleep(int64_t milliseconds) override {
    if (milliseconds <= 0) return;
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>((milliseconds % 1000) * 1'000'000)};
    // nanosleep writes the time still left back into left, so a signal resumes the wait rather
    // than restarting it; any other error ends it.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Clock* LinuxClock() {
  static LinuxClockImpl clock;
  return &clock;
}

}  // namespace tmnv::platform::linux_impl
