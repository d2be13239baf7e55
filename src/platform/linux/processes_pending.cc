#include "platform/linux/linux_parts.h"

// Not built yet: replaced by the real implementation in processes.cc.
namespace tmnv::platform::linux_impl {
Processes* LinuxProcesses() { return nullptr; }
}  // namespace tmnv::platform::linux_impl
