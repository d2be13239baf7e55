#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/path_map.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

// The lock lives in the open folder: closing the descriptor (or the end of the process) lets
// it go.
class LinuxVolumeRunLock final : public VolumeRunLock {
 public:
  explicit LinuxVolumeRunLock(UniqueFd folder) : folder_(std::move(folder)) {}

 private:
  UniqueFd folder_;
};

class LinuxRunLocksImpl final : public RunLocks {
 public:
  std::unique_ptr<VolumeRunLock> TryLock(const std::string& volume) override {
    const std::string linux_path = LinuxPath(volume);
    // The drive map may name the volume through a link: the operator's own setting, followed
    // once, so that the lock sits on the volume's folder itself. O_CLOEXEC: a program the run
    // starts must not keep the volume locked after the run has ended.
    UniqueFd folder(::open(linux_path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!folder) ThrowLastError(errno, "lock volume", volume, linux_path);
    while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return nullptr;
      ThrowLastError(errno, "lock volume", volume, linux_path);
    }
    return std::make_unique<LinuxVolumeRunLock>(std::move(folder));
  }
};

}  // namespace

RunLocks* LinuxRunLocks() {
  static LinuxRunLocksImpl locks;
  return &locks;
}

}  // namespace tmnv::platform::linux_impl
