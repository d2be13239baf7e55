// The status of one entry as the layer asks it everywhere: links never followed, nothing
// mounted on demand.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/linux/linux_parts.h"

namespace tmnv::platform::linux_impl {

EntryIdentity EntryStatus::Identity() const {
  return {makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino};
}

bool EntryStatus::IsMountRoot() const {
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

bool StatusOf(int dir_fd, const char* name, EntryStatus* out) {
  const bool self = *name == '\0' && dir_fd != AT_FDCWD;
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (self ? AT_EMPTY_PATH : 0);
  return ::statx(dir_fd, name, flags, STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO,
                 &out->stx) == 0;
}

}  // namespace tmnv::platform::linux_impl
