#include "reset_module/program.h"

namespace tmnv {

void RunReset(const std::string& /*order_folder*/, ModuleLog& /*log*/, bool /*dry_run*/,
              const std::optional<std::string>& /*volume*/) {}

}  // namespace tmnv
