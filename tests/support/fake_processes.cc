/*
 * Records each start with its arguments and timeout, then raises the scripted start failure or
 * returns the scripted outcome.
 */
#include "support/fake_processes.h"

namespace tmnv::testing {

platform::ProcessWait FakeProcesses::Run(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         int64_t timeout_ms) {
  // Logged first, so a start that throws is still recorded.
  calls.push_back({program, arguments, timeout_ms});
  if (start_failure) std::rethrow_exception(start_failure);
  return outcome;
}

}  // namespace tmnv::testing
