#include "platform/linux/held_fill_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/volume_file.h"

namespace tmnv::platform::linux_impl {
namespace {

// The same file opened once more, through the descriptor's own entry in /proc, which leads to
// the file itself and never to a name: an open file of its own, so that the lock of the
// descriptor the run writes through stays with that descriptor and goes when it is closed.
UniqueFd Duplicate(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return UniqueFd(::open(self.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
}

// A volume of terabytes takes thousands of fill files of a pass, each held until it is gone:
// more descriptors than a process is given by default (the program waits on none with
// select). The soft limit goes up to the hard one once, before the first fill file is made;
// past the hard limit a fill file cannot be made and the phase fails with that.
void RaiseDescriptorLimitOnce() {
  static const bool raised = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) {
      return false;
    }
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }();
  static_cast<void>(raised);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

UniqueFd HeldFillFiles::Create(const std::string& path, const std::string& linux_path) {
  RaiseDescriptorLimitOnce();
  const size_t slash = linux_path.find_last_of('/');
  const std::string folder_path =
      slash == std::string::npos ? "." : slash == 0 ? "/" : linux_path.substr(0, slash);
  const std::string name = slash == std::string::npos ? linux_path : linux_path.substr(slash + 1);
  std::shared_ptr<UniqueFd> folder;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [held_path, file] : files_) {
      if (held_path.compare(0, folder_path.size() + 1, folder_path + "/") == 0 &&
          held_path.find('/', folder_path.size() + 1) == std::string::npos) {
        folder = file.folder;
        break;
      }
    }
  }
  if (!folder) {
    // The folder the run makes its fill files in (a volume's root, as the drive mapping names
    // it); their names are deleted through it again.
    folder = std::make_shared<UniqueFd>(
        ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!*folder) ThrowLastError(errno, "create file", path, linux_path);
  }
  UniqueFd fd = OpenLockedAt(folder->get(), name, path, O_RDWR | O_CREAT | O_EXCL,
                             "create file", folder_path);
  UniqueFd held = Duplicate(fd.get());
  if (!held) {
    const int err = errno;
    // Made a moment ago and still empty: its name goes while it still leads to it.
    struct stat made {};
    struct stat named {};
    if (::fstat(fd.get(), &made) == 0 &&
        ::fstatat(folder->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(made, named)) {
      ::unlinkat(folder->get(), name.c_str(), 0);
    }
    ThrowLastError(err, "create file", path, linux_path);
  }
  std::lock_guard lock(mutex_);
  files_[linux_path] = File{std::move(folder), name, std::move(held)};
  return fd;
}

UniqueFd HeldFillFiles::Reopen(const std::string& linux_path) {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(linux_path);
  if (found == files_.end()) return UniqueFd();
  UniqueFd copy = Duplicate(found->second.fd.get());
  if (!copy) ThrowLastError(errno, "open file", linux_path);
  // Exclusive as any other open: refused while the descriptor that made it is open.
  if (::flock(copy.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw FailureFromWin32(win32::kSharingViolation,
                             Win32ErrorText(win32::kSharingViolation) + " (open file, " +
                                 linux_path + ")");
    }
    ThrowLastError(errno, "open file", linux_path);
  }
  return copy;
}

bool HeldFillFiles::Holds(const std::string& linux_path) {
  std::lock_guard lock(mutex_);
  return files_.count(linux_path) != 0;
}

bool HeldFillFiles::Delete(const std::string& path, const std::string& linux_path) {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(linux_path);
  if (found == files_.end()) return false;
  File& file = found->second;
  // What it filled goes back to the free space through the held descriptor first, wherever
  // its name leads: a file that keeps a name elsewhere then holds nothing. (The link count
  // cannot tell afterwards whether a name is left: ntfs-3g keeps a file that is still open
  // under a hidden name of its own until it is closed.)
  while (::ftruncate(file.fd.get(), 0) != 0) {
    if (errno != EINTR) ThrowLastError(errno, "delete file", path, linux_path);
  }
  struct stat held {};
  if (::fstat(file.fd.get(), &held) != 0) ThrowLastError(errno, "delete file", path, linux_path);
  struct stat named {};
  if (::fstatat(file.folder->get(), file.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(named, held)) {
    if (::unlinkat(file.folder->get(), file.name.c_str(), 0) != 0 && errno != ENOENT) {
      ThrowLastError(errno, "delete file", path, linux_path);
    }
    files_.erase(found);
    return true;
  }
  throw FailureFromWin32(
      win32::kCantAccessFile,
      Win32ErrorText(win32::kCantAccessFile) + " (delete file, " + path +
          ") The fill file was moved away from its name; it is cut to 0 bytes, so it holds "
          "none of the clusters it filled, but it stays on the volume under a name this run "
          "does not know.");
}

}  // namespace tmnv::platform::linux_impl
