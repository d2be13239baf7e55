// A folder the run makes below one it holds: made and opened by descriptor, and checked to be
// the folder made, so that nothing the run makes in it can land anywhere else.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"

namespace tmnv::platform::linux_impl {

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
  return OpenMadeSubfolderAt(dir_fd, name, path, made);
}

UniqueFd OpenMadeSubfolderAt(int dir_fd, const std::string& name, const std::string& path,
                             EntryIdentity* made) {
  // Swapped between the making and the open, the name may hold a link: never followed, even
  // to a folder right below the held one, which every check below would let pass.
  UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) {
    if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) ThrowChanged("create folder", path);
    ThrowLastError(errno, "create folder", path);
  }
  const EntryIdentity identity = CheckMadeFolder(dir_fd, child.get(), path);
  if (made != nullptr) *made = identity;
  return child;
}

EntryIdentity CheckMadeFolder(int dir_fd, int child_fd, const std::string& path) {
  // What is opened must be a folder of the held folder's volume, right below it. (Its owner
  // tells nothing: a stick or share mounted for a user shows every folder as that user's.)
  EntryStatus status;
  EntryStatus above;
  EntryStatus held;
  if (!StatusOf(child_fd, "", &status) || !StatusOf(child_fd, "..", &above) ||
      !StatusOf(dir_fd, "", &held)) {
    ThrowLastError(errno, "create folder", path);
  }
  // A mount put at the name: another volume, or a folder of this one bind-mounted there, whose
  // ".." is the held folder all the same.
  if (status.IsMountRoot()) ThrowChanged("create folder", path);
  // The same for a kernel that cannot tell a mount root: another volume at least shows.
  if (status.Identity().volume != held.Identity().volume) ThrowChanged("create folder", path);
  // Moved elsewhere on the volume once opened: what is made in it would land there.
  if (above.Identity() != held.Identity()) ThrowChanged("create folder", path);
  return status.Identity();
}

}  // namespace tmnv::platform::linux_impl
