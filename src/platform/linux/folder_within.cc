// Whether a folder lies in another, asked of the file system itself: the folder is opened and
// walked up ("..") by descriptor until the other one's identity (device and inode) is met or
// the top is reached. A path string cannot answer it: a drive may be mapped into the other
// folder, a link may lead there, and names may differ in case on a file system that ignores it.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "platform/linux/linux_parts.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

// Deeper than any path the kernel resolves; a walk that goes on longer is not climbing.
constexpr int kMostLevels = 4096;

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool FolderIsWithin(const std::string& linux_path, const std::string& linux_folder) {
  struct stat outer {};
  if (::stat(linux_folder.c_str(), &outer) != 0 || !S_ISDIR(outer.st_mode)) return false;
  UniqueFd at(::open(linux_path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  for (int level = 0; at && level < kMostLevels; ++level) {
    struct stat here {};
    if (::fstat(at.get(), &here) != 0) return false;
    if (SameEntry(here, outer)) return true;
    UniqueFd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0 || SameEntry(above, here)) return false;
    at = std::move(up);
  }
  return false;
}

}  // namespace tmnv::platform::linux_impl
