#include "platform/linux/linux_parts.h"

// Not built yet: replaced by the real implementation in volumes.cc.
namespace tmnv::platform::linux_impl {
Volumes* LinuxVolumes() { return nullptr; }
}  // namespace tmnv::platform::linux_impl
