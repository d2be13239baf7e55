#include "platform/linux/ext4_reserve.h"

#include <dirent.h>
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
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/unique_fd.h"

// ext4 keeps blocks back from ordinary writes in two ways: its reserved blocks (set when the
// volume is made, 5 % by default, kept for root unless the volume names another owner), which
// only their owner may write, and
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

// The value of the knob while a fill has it at 0 is kept in the volume root, in the name of an
// empty file the fill makes fresh: the kernel keeps the knob's value for the mount only, so a
// process killed during the fill would leave the volume without its safety clusters until it is
// mounted again, and the next run would take the 0 for the volume's own value. An empty file
// needs no free block, so it can be made on a volume that is full already.
constexpr std::string_view kSavedPrefix = ".tmnv_reserved_clusters_";
constexpr std::string_view kSavedSuffix = ".tmp";
// The largest fill file the engine makes.
constexpr uint64_t kLargestFillFile = 104857600;
// The most digits of a value the kernel's knob takes (an unsigned 64-bit number).
constexpr size_t kMostDigits = 20;

// The value in a saved file's name when it is a plain decimal number of at most `most`
// clusters; none otherwise.
std::optional<uint64_t> SavedValue(std::string_view name, uint64_t most) {
  if (!name.starts_with(kSavedPrefix) || !name.ends_with(kSavedSuffix)) return std::nullopt;
  name.remove_prefix(kSavedPrefix.size());
  name.remove_suffix(kSavedSuffix.size());
  if (name.empty() || name.size() > kMostDigits) return std::nullopt;
  uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (digit > most || value > (most - digit) / 10) return std::nullopt;  // more than `most`
    value = value * 10 + digit;
  }
  return value;
}

// Puts back the value an interrupted fill kept in the root (folder `root_fd`), and removes
// every file named like such a value. A value is trusted only from a regular empty file this
// user owns that nobody else may write: a file this program did not make is never believed.
void RestoreSavedValue(int root_fd, const std::string& knob, uint64_t block_count) {
  UniqueDir listing(::fdopendir(::dup(root_fd)));
  if (!listing) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kSavedPrefix) && name.ends_with(kSavedSuffix)) names.emplace_back(name);
  }
  bool restored = false;
  for (const std::string& name : names) {
    struct stat st {};
    const std::optional<uint64_t> value = SavedValue(name, block_count);
    const bool trusted = ::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size == 0 &&
                         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (trusted && value && !restored) restored = WriteKnob(knob, std::to_string(*value));
    ::unlinkat(root_fd, name.c_str(), 0);
  }
}

// Makes the empty file whose name keeps the value; its name, or none when it cannot be made
// (the fill goes on then: only a killed run loses the value, as before).
std::optional<std::string> SaveValue(int root_fd, const std::string& value) {
  const std::string name = std::string(kSavedPrefix) + value + std::string(kSavedSuffix);
  UniqueFd fd(::openat(root_fd, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::fsync(fd.get()) != 0 ||
      ::fsync(root_fd) != 0) {
    if (fd) ::unlinkat(root_fd, name.c_str(), 0);
    return std::nullopt;
  }
  return name;
}

// The clusters ext4 holds back, given up while the object lives. The file that keeps the
// value goes once the value is back.
class Ext4ReservedClusters final : public ReservedSpaceRelease {
 public:
  Ext4ReservedClusters(std::string knob, std::string old_value, UniqueFd root,
                       std::optional<std::string> saved)
      : knob_(std::move(knob)),
        old_value_(std::move(old_value)),
        root_(std::move(root)),
        saved_(std::move(saved)) {}
  ~Ext4ReservedClusters() override {
    if (WriteKnob(knob_, old_value_) && saved_) ::unlinkat(root_.get(), saved_->c_str(), 0);
  }

 private:
  std::string knob_;
  std::string old_value_;
  UniqueFd root_;
  std::optional<std::string> saved_;
};

// Why the clusters ext4 holds back cannot be given up, `err` the errno of the knob.
std::string HeldBackText(const std::string& clusters, int err) {
  return "ext4 holds back " + clusters +
         " clusters of the volume for itself, and they cannot be given up for the fill: " +
         std::strerror(err);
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
    if (const std::optional<std::string> knob = ReservedClustersKnob(st.st_dev)) {
      std::string value;
      std::ifstream(*knob) >> value;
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

std::unique_ptr<ReservedSpaceRelease> ReleaseExt4Reserves(const std::string& root,
                                                          const std::string& linux_path) {
  if (!IsExt4(linux_path)) return nullptr;
  struct statvfs figures {};
  UniqueFd root_fd(::open(linux_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!root_fd || ::fstatvfs(root_fd.get(), &figures) != 0 || ::fstat(root_fd.get(), &st) != 0) {
    ThrowLastError(errno, kReleaseReservedSpace, root, linux_path);
  }
  const std::optional<std::string> knob = ReservedClustersKnob(st.st_dev);
  if (!knob) return nullptr;
  RestoreSavedValue(root_fd.get(), *knob, figures.f_blocks);
  std::string old_value;
  std::ifstream(*knob) >> old_value;
  if (old_value.empty() || old_value == "0") return nullptr;
  // The file takes a file entry of its own: it is made only when the fill files the free space
  // needs (one per 100 MiB) leave one over, so that it never stands in a fill file's way.
  const uint64_t fill_files = figures.f_bfree * figures.f_frsize / kLargestFillFile + 1;
  std::optional<std::string> saved;
  if (figures.f_ffree > fill_files) saved = SaveValue(root_fd.get(), old_value);
  if (!WriteKnob(*knob, "0")) {
    const int err = errno;
    if (saved) ::unlinkat(root_fd.get(), saved->c_str(), 0);
    throw FailureFromWin32(Win32CodeForErrno(err), HeldBackText(old_value, err) + " (" +
                                                       std::string(kReleaseReservedSpace) + ", " +
                                                       root + ")");
  }
  return std::make_unique<Ext4ReservedClusters>(*knob, old_value, std::move(root_fd),
                                                std::move(saved));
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
