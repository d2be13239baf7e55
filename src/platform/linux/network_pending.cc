#include "platform/linux/linux_parts.h"

// Not built yet: replaced by the real implementation in network.cc.
namespace tmnv::platform::linux_impl {
Network* LinuxNetwork() { return nullptr; }
}  // namespace tmnv::platform::linux_impl
