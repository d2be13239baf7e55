#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/ext4_knob.h"
#include "platform/linux/ext4_reserve.h"
#include "platform/linux/ext4_superblock.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/unique_fd.h"

// ext4 keeps blocks back from ordinary writes in two ways: its reserved blocks (set when the
// volume is made, 5 % by default, kept for root unless the volume names another owner), which
// only their owner may write, and
// the clusters the kernel holds back for itself (/sys/fs/ext4/<device>/reserved_clusters, 2 %
// up to 4,096 clusters), which nobody's writes reach. statvfs counts both in f_bfree and
// leaves both out of f_bavail. Both are free space that holds whatever was deleted there. This
// file tells which of them this process reaches.

namespace tmnv::platform::linux_impl {
namespace {

// The owner of ext4's reserved blocks as the mount has it (its resuid= and resgid= options,
// which name the superblock's owner unless the mount overrides it; neither is listed when the
// owner is root and no group).
struct ReserveOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

uint32_t OptionValue(const std::string& options, std::string_view name) {
  const std::string key = "," + std::string(name) + "=";
  const std::string list = "," + options + ",";
  const size_t at = list.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(list.c_str() + at + key.size(), nullptr, 10));
}

ReserveOwner OwnerOf(const std::string& linux_path) {
  const std::optional<Mount> mount = MountOf(linux_path);
  if (!mount) return {};
  return {OptionValue(mount->options, "resuid"), OptionValue(mount->options, "resgid")};
}

bool InGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// ext4's own rule for its reserved blocks: their user, a member of their group (when it is not
// root's group), or a holder of CAP_SYS_RESOURCE writes them. Root without that capability
// does not write the blocks of another owner.
bool MayWriteReserve(const ReserveOwner& owner) {
  if (::geteuid() == owner.uid) return true;
  if (owner.gid != 0 && InGroup(owner.gid)) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

std::string OwnerText(const ReserveOwner& owner) {
  std::string text = owner.uid == 0 ? "root" : "user " + std::to_string(owner.uid);
  if (owner.gid != 0) text += " and group " + std::to_string(owner.gid);
  return text;
}

// Free blocks ext4 keeps for the owner of its reserved blocks, whoever the caller is.
uint64_t KeptForOwner(const std::string& linux_path, const struct statvfs& figures) {
  if (figures.f_bfree <= figures.f_bavail) return 0;
  const uint64_t kept = figures.f_bfree - figures.f_bavail;
  return kept - std::min(kept, HeldBackClusters(linux_path));
}

}  // namespace

uint64_t CallerFreeBlocks(const std::string& linux_path, const struct statvfs& figures) {
  if (figures.f_bfree > figures.f_bavail && IsExt4(linux_path) &&
      MayWriteReserve(OwnerOf(linux_path))) {
    return figures.f_bfree - std::min<uint64_t>(figures.f_bfree, HeldBackClusters(linux_path));
  }
  return figures.f_bavail;
}

std::string KeptFromCaller(const std::string& linux_path, const struct statvfs& figures) {
  if (!IsExt4(linux_path) || KeptForOwner(linux_path, figures) == 0) return {};
  const ReserveOwner owner = OwnerOf(linux_path);
  return MayWriteReserve(owner) ? std::string() : "kept for " + OwnerText(owner);
}

std::vector<std::string> Ext4BlocksOutOfReach(const std::string& linux_path) {
  std::vector<std::string> out_of_reach;
  if (!IsExt4(linux_path)) return out_of_reach;
  struct stat st {};
  if (::stat(linux_path.c_str(), &st) == 0) {
    if (const std::optional<std::string> knob = ReservedClustersKnob(DeviceName(st.st_dev))) {
      const std::string value = ReadKnob(*knob);
      // Opened for writing only to learn whether the fill could write it; nothing is written.
      if (!value.empty() && value != "0") {
        const UniqueFd writable(::open(knob->c_str(), O_WRONLY | O_CLOEXEC));
        if (!writable) out_of_reach.push_back(HeldBackText(value, errno));
      }
    }
  }
  struct statvfs figures {};
  if (::statvfs(linux_path.c_str(), &figures) == 0) {
    const uint64_t kept = KeptForOwner(linux_path, figures);
    const ReserveOwner owner = OwnerOf(linux_path);
    if (kept > 0 && !MayWriteReserve(owner)) {
      out_of_reach.push_back("ext4 keeps " + std::to_string(kept * figures.f_frsize) +
                             " bytes of free space for " + OwnerText(owner) +
                             ", which only they and a holder of CAP_SYS_RESOURCE write");
    }
  }
  return out_of_reach;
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
