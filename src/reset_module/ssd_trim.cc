#include "reset_module/ssd_trim.h"

#include "platform/platform.h"
#include "platform/registry.h"

namespace tmnv {

bool SsdTrim::IsRecoveryEnvironment() {
  // Only whether the key exists counts; it is closed at once and no value is read.
  return platform::Reg().OpenLocalMachineKey(R"(SYSTEM\CurrentControlSet\Control\MiniNT)",
                                             platform::kKeyRead) != nullptr;
}

}  // namespace tmnv
