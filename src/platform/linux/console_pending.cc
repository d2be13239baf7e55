#include "platform/linux/linux_parts.h"

// Not built yet: replaced by the real implementation in console.cc.
namespace tmnv::platform::linux_impl {
Console* LinuxConsole() { return nullptr; }
}  // namespace tmnv::platform::linux_impl
