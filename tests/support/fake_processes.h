#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tmnv::testing {

// Program starts that are recorded, not made. Each start ends as `outcome` says, or raises
// `start_failure` when one is set (a missing program, say).
class FakeProcesses final : public platform::Processes {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> arguments;
    int64_t timeout_ms = 0;
  };

  platform::ProcessWait outcome = platform::ProcessWait::kEnded;
  std::exception_ptr start_failure;
  std::vector<Call> calls;

  platform::ProcessWait Run(const std::string& program, const std::vector<std::string>& arguments,
                            int64_t timeout_ms) override;
};

}  // namespace tmnv::testing
