#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tmnv::platform {

// How a started program's wait ended.
enum class ProcessWait {
  kEnded,     // it ended within the time
  kTimedOut,  // it was still running when the time was up, and has been stopped
};

// Starting other programs. Not thread-safe: the run starts them from its one thread.
class Processes {
 public:
  virtual ~Processes() = default;
  Processes() = default;
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Starts `program`, named without a folder and found by the system's search for a program
  // named on a command line, with the given arguments: directly (no shell, no window), with
  // the module's standard streams, environment and current folder, but none of its other open
  // files. Waits at most `timeout_ms` for it to end; a program still running then is stopped,
  // so that nothing the module started outlives the wait. The exit code is not read.
  // Raises a Windows-error failure when the program cannot be started (2 when there is no
  // such program, 5 when it may not be run, 193 when it is no program).
  virtual ProcessWait Run(const std::string& program, const std::vector<std::string>& arguments,
                          int64_t timeout_ms) = 0;
};

}  // namespace tmnv::platform
