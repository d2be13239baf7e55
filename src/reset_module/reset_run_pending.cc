// Stand-in for the run's own file until it lands: the constructor and the clock, which the
// erasure step needs. Deleted when the run arrives.

#include "platform/clock.h"
#include "platform/platform.h"
#include "reset_module/reset_run.h"

namespace tmnv {

ResetRun::ResetRun(std::string order_folder, ModuleLog& log, bool dry_run, ClockFunction clock)
    : order_folder_(std::move(order_folder)), log_(log), dry_run_(dry_run),
      clock_(std::move(clock)) {}

UtcTime ResetRun::Now() const { return clock_ ? clock_() : platform::Time().UtcNow(); }

}  // namespace tmnv
