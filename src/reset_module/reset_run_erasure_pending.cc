// Stand-ins for the free-space erasure step until it is built into this program. The step
// refuses to run rather than report an erasure that did not happen: the run ends at the
// program entry's handler and no result file claims anything.

#include <utility>

#include "base/failure.h"
#include "reset_module/reset_run.h"

namespace tmnv {

void ResetRun::EraseFreeSpace(const std::string& /*volume*/, const ResetJob& /*order*/,
                              ResetResult& /*result*/) {
  throw Failure(FailureKind::kNotSupported, "The free-space erasure is not built in.");
}

void ResetRun::Trim(const std::vector<std::string>& /*files*/, ResetResult& /*result*/) {}

ResetRun::ProgressLog::ProgressLog(ModuleLog& log, ClockFunction clock)
    : log_(log), clock_(std::move(clock)) {}

bool ResetRun::ProgressLog::Report(const EraseProgressData& /*event*/, ResetResult& /*result*/) {
  return true;
}

}  // namespace tmnv
