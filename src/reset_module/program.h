#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "module_log/module_log.h"

namespace tmnv {

// The one reset of a process: the order folder, the log, the dry-run switch and the volume
// given on the command line (none when not given; an empty text is a given volume).
using RunFunction = std::function<void(const std::string& order_folder, ModuleLog& log,
                                       bool dry_run, const std::optional<std::string>& volume)>;

// The reset the program runs when no other is set.
void RunReset(const std::string& order_folder, ModuleLog& log, bool dry_run,
              const std::optional<std::string>& volume);

// The process entry of the reset module: reads the command line, installs the module log as
// the process-wide log, runs one reset when the recovery-environment gate allows it, logs
// every failure that no step handled, closes the log and returns 0. Success or failure of a
// run is told by the result file and the log, never by the exit code. "--help" or "-h"
// anywhere on the line (not as the value of an option) prints the usage and does nothing else.
class Program {
 public:
  Program() = delete;

  // `args` without the program's own path.
  static int32_t Main(const std::vector<std::string>& args);

  // Replaces the reset that Main runs; an empty function restores `RunReset`.
  static void SetRunForTesting(RunFunction run);
};

}  // namespace tmnv
