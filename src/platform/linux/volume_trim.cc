#include "platform/linux/volume_trim.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {

uint32_t TrimVolumeFreeSpace(const std::string& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Win32CodeForErrno(errno, folder);

  // Only the volume itself is trimmed: a drive whose folder merely sits on another file system
  // must not hand that one's free space to its storage.
  struct stat self {};
  struct stat parent {};
  if (::fstat(fd.get(), &self) != 0 || ::fstatat(fd.get(), "..", &parent, 0) != 0) {
    return Win32CodeForErrno(errno, folder);
  }
  if (self.st_dev == parent.st_dev && self.st_ino != parent.st_ino) return win32::kNotReady;

  // A journaling file system frees the blocks of a deleted file only when the deletion is
  // committed; until then FITRIM passes over them.
  if (::syncfs(fd.get()) != 0) return Win32CodeForErrno(errno, folder);

  // The whole volume, every free extent however short.
  fstrim_range range{.start = 0, .len = ULLONG_MAX, .minlen = 0};
  if (::ioctl(fd.get(), FITRIM, &range) == 0) return 0;
  const int err = errno;
  // A file system without the request, or one whose device takes no discards.
  if (err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS) return win32::kNotSupported;
  return Win32CodeForErrno(err, folder);
}

}  // namespace tmnv::platform::linux_impl
