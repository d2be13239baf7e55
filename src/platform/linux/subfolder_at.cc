// A folder the run makes below one it holds: made and opened by descriptor, and checked to be
// the folder made, so that nothing the run makes in it can land anywhere else.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"

namespace tmnv::platform::linux_impl {
namespace {

// The status of `name` in the folder `dir_fd` (of the descriptor itself for ""), links not
// followed; errno when it fails.
bool StatusAt(int dir_fd, const char* name, struct statx* out) {
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  return ::statx(dir_fd, name, flags, STATX_TYPE | STATX_INO, out) == 0;
}

EntryIdentity IdentityOf(const struct statx& stx) {
  return {makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino};
}

bool IsMountRoot(const struct statx& stx) {
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

void ThrowChanged(std::string_view operation, const std::string& path) {
  throw FailureFromWin32(win32::kCantAccessFile, Win32ErrorText(win32::kCantAccessFile) + " (" +
                                                     std::string(operation) +
                                                     ", changed meanwhile, " + path + ")");
}

UniqueFd MakeSubfolderAt(int dir_fd, const std::string& name, unsigned mode,
                         const std::string& path, EntryIdentity* made) {
  // mkdirat never follows a link at the name, a dangling one included: EEXIST for any entry.
  if (::mkdirat(dir_fd, name.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) {
      throw FailureFromWin32(win32::kAlreadyExists, Win32ErrorText(win32::kAlreadyExists) +
                                                        " (create folder, " + path + ")");
    }
    ThrowLastError(errno, "create folder", path);
  }
  UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) ThrowChanged("create folder", path);
    ThrowLastError(errno, "create folder", path);
  }
  // Swapped between the making and the open, the name may hold another folder: what is opened
  // must be a folder of this volume, not another volume's root, right below the held one.
  // (Its owner tells nothing: a stick or share mounted for a user shows every folder as that
  // user's.)
  struct statx status {};
  struct statx above {};
  struct statx held {};
  if (!StatusAt(child.get(), "", &status) || !StatusAt(child.get(), "..", &above) ||
      !StatusAt(dir_fd, "", &held)) {
    ThrowLastError(errno, "create folder", path);
  }
  const EntryIdentity identity = IdentityOf(status);
  if (IsMountRoot(status) || identity.volume != IdentityOf(held).volume ||
      IdentityOf(above) != IdentityOf(held)) {
    ThrowChanged("create folder", path);
  }
  if (made != nullptr) *made = identity;
  return child;
}

}  // namespace tmnv::platform::linux_impl
