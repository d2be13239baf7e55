#include "platform/linux/ext4_reserve.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/unique_fd.h"

// ext4 keeps blocks back from ordinary writes in two ways: the blocks reserved for root (set
// when the volume is made, 5 % by default), which a caller with root's rights may write, and
// the clusters the kernel holds back for itself (/sys/fs/ext4/<device>/reserved_clusters, 2 %
// up to 4,096 clusters), which nobody's writes reach. statvfs counts both in f_bfree and
// leaves both out of f_bavail. Both are free space that holds whatever was deleted there.

namespace tmnv::platform::linux_impl {
namespace {

constexpr long kExt4SuperMagic = 0xEF53;  // ext2, ext3 and ext4 alike

bool IsExt4(const std::string& linux_path) {
  struct statfs figures {};
  return ::statfs(linux_path.c_str(), &figures) == 0 && figures.f_type == kExt4SuperMagic;
}

// True when ext4 lets this process write the blocks it keeps for root: root itself (the
// volume's default owner of the reserve) or a holder of CAP_SYS_RESOURCE.
bool MayWriteRootReserve() {
  if (::geteuid() == 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

// The kernel's knob for the clusters ext4 holds back on the device, none when it has none.
std::optional<std::string> ReservedClustersKnob(dev_t device) {
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const std::optional<std::string> target = RealPath(link);
  if (!target) return std::nullopt;
  const std::string knob =
      "/sys/fs/ext4/" + target->substr(target->find_last_of('/') + 1) + "/reserved_clusters";
  if (::access(knob.c_str(), F_OK) != 0) return std::nullopt;
  return knob;
}

// The clusters the kernel holds back on the volume of a path at the moment (0 when none).
uint64_t HeldBackClusters(const std::string& linux_path) {
  struct stat st {};
  if (::stat(linux_path.c_str(), &st) != 0) return 0;
  const std::optional<std::string> knob = ReservedClustersKnob(st.st_dev);
  uint64_t clusters = 0;
  if (knob) std::ifstream(*knob) >> clusters;
  return clusters;
}

bool WriteKnob(const std::string& knob, const std::string& value) {
  UniqueFd fd(::open(knob.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  const std::string text = value + "\n";
  const bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  fd.reset();
  errno = err;
  return ok;
}

// The clusters ext4 holds back, given up while the object lives. The kernel does not keep the
// value across mounts, so a process that is killed leaves nothing changed for good.
class Ext4ReservedClusters final : public ReservedSpaceRelease {
 public:
  Ext4ReservedClusters(std::string knob, std::string old_value)
      : knob_(std::move(knob)), old_value_(std::move(old_value)) {}
  ~Ext4ReservedClusters() override { WriteKnob(knob_, old_value_); }

 private:
  std::string knob_;
  std::string old_value_;
};

}  // namespace

uint64_t CallerFreeBlocks(const std::string& linux_path, const struct statvfs& figures) {
  if (figures.f_bfree > figures.f_bavail && IsExt4(linux_path) && MayWriteRootReserve()) {
    return figures.f_bfree - std::min<uint64_t>(figures.f_bfree, HeldBackClusters(linux_path));
  }
  return figures.f_bavail;
}

std::unique_ptr<ReservedSpaceRelease> ReleaseExt4Reserves(const std::string& root,
                                                          const std::string& linux_path) {
  if (!IsExt4(linux_path)) return nullptr;
  struct statvfs figures {};
  struct stat st {};
  if (::statvfs(linux_path.c_str(), &figures) != 0 || ::stat(linux_path.c_str(), &st) != 0) {
    ThrowLastError(errno, kReleaseReservedSpace, root, linux_path);
  }
  const uint64_t for_root =
      figures.f_bfree - figures.f_bavail -
      std::min<uint64_t>(figures.f_bfree - figures.f_bavail, HeldBackClusters(linux_path));
  if (figures.f_bfree > figures.f_bavail && for_root > 0 && !MayWriteRootReserve()) {
    const uint64_t bytes = for_root * figures.f_frsize;
    throw FailureFromWin32(
        win32::kAccessDenied,
        "ext4 keeps " + std::to_string(bytes) +
            " free bytes of the volume for root; only a run with root's rights can overwrite "
            "them (" +
            std::string(kReleaseReservedSpace) + ", " + root + ")");
  }
  const std::optional<std::string> knob = ReservedClustersKnob(st.st_dev);
  if (!knob) return nullptr;
  std::string old_value;
  std::ifstream(*knob) >> old_value;
  if (old_value.empty() || old_value == "0") return nullptr;
  if (!WriteKnob(*knob, "0")) {
    const int err = errno;
    throw FailureFromWin32(Win32CodeForErrno(err),
                           "ext4 holds back " + old_value +
                               " clusters of the volume for itself, and they cannot "
                               "be given up for the fill: " +
                               std::strerror(err) + " (" + std::string(kReleaseReservedSpace) +
                               ", " + root + ")");
  }
  return std::make_unique<Ext4ReservedClusters>(*knob, old_value);
}

// A file system that refuses a new file for want of space while free blocks are left has no
// file entry left (no free inode on ext4; on NTFS a master file table that cannot grow), not
// a full volume. Windows answers "disk full" for both; here the two are told apart, so that a
// fill never takes the one for the other.
[[noreturn]] void ThrowNoFileEntry(const std::string& path, const std::string& linux_path) {
  const std::string folder = linux_path.substr(0, linux_path.find_last_of('/') + 1);
  struct statvfs figures {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &figures) == 0) {
    const uint64_t free_blocks = CallerFreeBlocks(folder, figures);
    if (free_blocks > 0) {
      const std::string cause =
          figures.f_ffree == 0 ? "no free inode is left" : "no further file entry can be made";
      throw FailureFromWin32(win32::kCannotMake,
                             Win32ErrorText(win32::kCannotMake) + " The volume has " +
                                 std::to_string(free_blocks * figures.f_frsize) +
                                 " free bytes, but " + cause + " (create file, " + path + ")");
    }
  }
  ThrowLastError(ENOSPC, "create file", path, linux_path);
}

}  // namespace tmnv::platform::linux_impl
