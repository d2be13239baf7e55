#include "platform/linux/linux_parts.h"

// Not built yet: replaced by the real implementation in files.cc.
namespace tmnv::platform::linux_impl {
FileSystem* LinuxFileSystem() { return nullptr; }
}  // namespace tmnv::platform::linux_impl
