#include "platform/linux/linux_parts.h"

// Not built yet: replaced by the real implementation in system_info.cc.
namespace tmnv::platform::linux_impl {
SystemInfo* LinuxSystemInfo() { return nullptr; }
}  // namespace tmnv::platform::linux_impl
