#include "platform/linux/linux_parts.h"

// Not built yet: replaced by the real implementation in clock.cc.
namespace tmnv::platform::linux_impl {
Clock* LinuxClock() { return nullptr; }
}  // namespace tmnv::platform::linux_impl
