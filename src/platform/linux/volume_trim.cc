#include "platform/linux/volume_trim.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <utility>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

using Answer = FreedClustersTrim;

// Why no TRIM may be sent to the file system of a mount; none for ext4, whose TRIM walks its
// allocation map up to the last block and passes over every block in use. Any other file
// system's TRIM reaches the device, and a fault in its walk zeroes live data for good, so it
// is sent only where a volume with a live file in its last clusters has shown it safe.
std::optional<std::string> WhyNoTrimIsSent(const Mount& mount) {
  if (mount.fs_type == "ext4") return std::nullopt;
  int error = 0;
  const std::optional<std::string> name = WindowsFileSystemName(mount, error);
  if ((mount.fs_type == "fuseblk" || mount.fs_type == "fuse") && name == "NTFS") {
    return "the TRIM of ntfs-3g (FITRIM) discards clusters that live files hold at the end of "
           "the volume, so none is sent";
  }
  return "the TRIM of " + mount.fs_type +
         " is not known to leave the clusters of live files alone, so none is sent";
}

}  // namespace

FreedClustersTrim TrimVolumeFreeSpace(const std::string& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Answer::Refused(Win32CodeForErrno(errno, folder));

  // Only the volume itself is trimmed: a drive whose folder merely sits on another file system
  // must not hand that one's free space to its storage.
  struct stat self {};
  struct stat parent {};
  if (::fstat(fd.get(), &self) != 0 || ::fstatat(fd.get(), "..", &parent, 0) != 0) {
    return Answer::Refused(Win32CodeForErrno(errno, folder));
  }
  if (self.st_dev == parent.st_dev && self.st_ino != parent.st_ino) {
    return Answer::Refused(win32::kNotReady);
  }

  // The file system is told by the mount of the folder held, not of whatever its name leads to
  // by now.
  const std::optional<Mount> mount = MountOf(folder);
  if (!mount || mount->device != self.st_dev) return Answer::Refused(win32::kNotReady);
  if (std::optional<std::string> why = WhyNoTrimIsSent(*mount)) {
    return Answer::Withheld(std::move(*why));
  }

  // A journaling file system frees the blocks of a deleted file only when the deletion is
  // committed; until then FITRIM passes over them.
  if (::syncfs(fd.get()) != 0) return Answer::Refused(Win32CodeForErrno(errno, folder));

  // The whole volume, every free extent however short.
  fstrim_range range{.start = 0, .len = ULLONG_MAX, .minlen = 0};
  if (::ioctl(fd.get(), FITRIM, &range) == 0) return {};
  const int err = errno;
  // A file system without the request, or one whose device takes no discards.
  if (err == EOPNOTSUPP || err == ENOTTY || err == ENOSYS)
    return Answer::Refused(win32::kNotSupported);
  // The volume would take it; this process may not ask.
  if (err == EPERM || err == EACCES) {
    return Answer::Refused(
        win32::kAccessDenied,
        "this process lacks CAP_SYS_ADMIN, which TRIM of a volume (FITRIM) needs");
  }
  return Answer::Refused(Win32CodeForErrno(err, folder));
}

}  // namespace tmnv::platform::linux_impl
