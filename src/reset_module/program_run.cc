/*
 * Runs the default reset: builds one ResetRun from order folder, log and dry-run switch, then
 * executes it for the volume.
 */
#include "reset_module/program.h"
#include "reset_module/reset_run.h"

namespace tmnv {

void RunReset(const std::string& order_folder, ModuleLog& log, bool dry_run,
              const std::optional<std::string>& volume) {
  ResetRun(order_folder, log, dry_run).Execute(volume);
}

}  // namespace tmnv
