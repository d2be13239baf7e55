#include "platform/linux/linux_parts.h"

// Not built yet: replaced by the real implementation in random.cc.
namespace tmnv::platform::linux_impl {
Random* LinuxRandom() { return nullptr; }
}  // namespace tmnv::platform::linux_impl
