#include "platform/linux/linux_parts.h"

// Not built yet: replaced by the real implementation in registry.cc.
namespace tmnv::platform::linux_impl {
Registry* LinuxRegistry() { return nullptr; }
}  // namespace tmnv::platform::linux_impl
