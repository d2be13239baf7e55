#include "platform/linux/ext4_reserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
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
#include "platform/linux/ext4_saved_reserve.h"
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

// The name the kernel gives the block device (loop0, sda1, dm-0), none when it has none.
std::optional<std::string> DeviceName(dev_t device) {
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  const std::optional<std::string> target = RealPath(link);
  if (!target) return std::nullopt;
  return target->substr(target->find_last_of('/') + 1);
}

// The kernel's knob for the clusters ext4 holds back on the device, none when it has none.
std::optional<std::string> ReservedClustersKnob(const std::optional<std::string>& device_name) {
  if (!device_name) return std::nullopt;
  const std::string knob = "/sys/fs/ext4/" + *device_name + "/reserved_clusters";
  if (::access(knob.c_str(), F_OK) != 0) return std::nullopt;
  return knob;
}

// The clusters the kernel holds back on the volume of a path at the moment (0 when none).
uint64_t HeldBackClusters(const std::string& linux_path) {
  struct stat st {};
  if (::stat(linux_path.c_str(), &st) != 0) return 0;
  const std::optional<std::string> knob = ReservedClustersKnob(DeviceName(st.st_dev));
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

// The value of the knob while a fill has it at 0 is kept in the volume root, on an empty file
// the fill makes fresh: the kernel keeps the knob's value for the mount only, so a process
// killed during the fill would leave the volume without its safety clusters until it is
// mounted again, and the next run would take the 0 for the volume's own value. An empty file
// needs no free block, so it can be made on a volume that is full already.
//
// The value stands in an extended attribute of the trusted namespace, which only a process
// with CAP_SYS_ADMIN may set or read, together with the boot and the knob it was read from. A
// name can be changed by anybody who may write the root, and a file of the same owner and
// mode moved in under it carries no attribute it did not have. A value is put back only
// to the knob it was read from, and never above ext4's own default for the volume: the knob
// holds what the mount gave it, whatever an earlier mount was set to.
constexpr std::string_view kSavedPrefix = ".tmnv_reserved_clusters_";
constexpr std::string_view kSavedSuffix = ".tmp";
constexpr char kSavedAttribute[] = "trusted.tmnv.reserve";

bool IsSavedName(std::string_view name) {
  return name.size() > kSavedPrefix.size() + kSavedSuffix.size() &&
         name.starts_with(kSavedPrefix) && name.ends_with(kSavedSuffix);
}

// A count in plain decimal digits, at most 19 of them (so that it fits 64 bits).
std::optional<uint64_t> ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

uint32_t Le32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// What the superblock of the mounted volume tells of the mount.
struct Ext4Super {
  uint64_t default_reserve = 0;  // the clusters the kernel holds back on a fresh mount
};

// Read from the volume's own device (`device_name` under /dev, the device the volume is
// mounted from), through the page cache that holds the kernel's copy of the superblock.
std::optional<Ext4Super> ReadSuperblock(const std::string& device_name, dev_t device) {
  UniqueFd fd(::open(("/dev/" + device_name).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  uint8_t super[1024] = {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device ||
      ::pread(fd.get(), super, sizeof super, 1024) != static_cast<ssize_t>(sizeof super) ||
      (super[0x38] | super[0x39] << 8) != kExt4SuperMagic) {
    return std::nullopt;
  }
  constexpr uint32_t kIncompatExtents = 0x40;
  constexpr uint32_t kIncompat64Bit = 0x80;
  constexpr uint32_t kRoCompatBigalloc = 0x200;
  const uint32_t incompat = Le32(super + 0x60);
  uint64_t blocks = Le32(super + 0x04);
  if ((incompat & kIncompat64Bit) != 0) blocks |= uint64_t{Le32(super + 0x150)} << 32;
  const uint32_t log_block = Le32(super + 0x18);
  const uint32_t log_cluster = Le32(super + 0x1C);
  // With bigalloc a cluster is 2^(log_cluster - log_block) blocks, else one block.
  const bool bigalloc = (Le32(super + 0x64) & kRoCompatBigalloc) != 0;
  uint32_t cluster_bits = 0;
  if (bigalloc && log_cluster > log_block && log_cluster - log_block < 32) {
    cluster_bits = log_cluster - log_block;
  }
  Ext4Super result;
  // ext4's own rule (ext4_calculate_resv_clusters): 2 % of the clusters, at most 4,096, and
  // none on a volume without extents.
  if ((incompat & kIncompatExtents) != 0) {
    result.default_reserve = std::min<uint64_t>((blocks >> cluster_bits) / 50, 4096);
  }
  return result;
}

// The knob as this boot knows it: the boot id and the sysfs node of the knob; none when either
// cannot be had. The kernel makes the node when it mounts the volume and holds the value in it
// until the volume's last mount goes; a remount, a bind mount or a mount moved elsewhere keeps
// both. sysfs numbers its nodes in a cycle (with a generation on 64-bit kernels), so a later
// mount's knob does not get the number again in the same boot. The mount count of the
// superblock would not do: a remount that makes the volume writable raises it, and the value
// stays.
std::optional<std::string> KnobTag(const std::string& knob) {
  std::string boot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
  std::erase(boot, '-');
  struct stat st {};
  if (boot.empty() || ::stat(knob.c_str(), &st) != 0) return std::nullopt;
  return boot + " k" + std::to_string(st.st_ino);
}

// An entry of the root that is named like a saved value and is this user's regular file.
struct SavedEntry {
  std::string name;
  ino_t inode = 0;
};

// The value saved for this knob, when there is one, and every saved-value file of this user
// (earlier mounts' and earlier versions' among them), to be removed once the knob holds the
// mount's value.
struct SavedValues {
  std::optional<uint64_t> value;
  std::vector<SavedEntry> entries;
};

SavedValues ReadSavedValues(int root_fd, const std::optional<std::string>& tag) {
  SavedValues saved;
  // A listing of its own: the held root's position is never moved.
  UniqueFd copy(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir listing(copy ? ::fdopendir(copy.get()) : nullptr);
  if (!listing) return saved;
  copy.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (IsSavedName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  for (const std::string& name : names) {
    UniqueFd fd(
        ::openat(root_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    // Anybody else's entry is none of this program's, and stays.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    saved.entries.push_back({name, st.st_ino});
    char text[128] = {};
    const ssize_t got = ::fgetxattr(fd.get(), kSavedAttribute, text, sizeof text);
    if (got <= 0 || !tag || saved.value) continue;
    const std::string_view held(text, static_cast<size_t>(got));
    const size_t blank = held.find(' ');
    if (blank == std::string_view::npos || held.substr(blank + 1) != *tag) continue;
    saved.value = ParseCount(held.substr(0, blank));
  }
  return saved;
}

// Removes a saved-value file of the root when its name still leads to the file that was found
// there.
void RemoveSaved(int root_fd, const SavedEntry& entry) {
  struct stat st {};
  if (::fstatat(root_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && st.st_ino == entry.inode) {
    ::unlinkat(root_fd, entry.name.c_str(), 0);
  }
}

std::string RandomHex() {
  uint8_t random[8] = {};
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // O_EXCL tells a name in use; the next run sweeps it
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : random) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

// The file that keeps the value, held open while the fill runs.
struct SavedFile {
  std::string name;
  UniqueFd fd;
};

// Makes the empty file that keeps the value for this mount; none when it cannot be made (the
// fill goes on then: only a killed run loses the value, until the next mount).
std::optional<SavedFile> SaveValue(int root_fd, uint64_t value, const std::string& tag) {
  SavedFile saved{std::string(kSavedPrefix) + RandomHex() + std::string(kSavedSuffix), {}};
  saved.fd.reset(::openat(root_fd, saved.name.c_str(),
                          O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!saved.fd) return std::nullopt;
  const std::string text = std::to_string(value) + " " + tag;
  struct stat st {};
  if (::fstat(saved.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fsetxattr(saved.fd.get(), kSavedAttribute, text.data(), text.size(), XATTR_CREATE) != 0 ||
      ::fsync(saved.fd.get()) != 0 || ::fsync(root_fd) != 0) {
    RemoveSaved(root_fd, {saved.name, st.st_ino});
    return std::nullopt;
  }
  return saved;
}

// Removes the file that kept the value, under whatever name it bears now.
void RemoveSavedFile(int root_fd, const SavedFile& saved) {
  struct stat own {};
  if (::fstat(saved.fd.get(), &own) != 0 || own.st_nlink == 0) return;
  RemoveSaved(root_fd, {saved.name, own.st_ino});
  if (::fstat(saved.fd.get(), &own) != 0 || own.st_nlink == 0) return;
  for (const SavedEntry& entry : ReadSavedValues(root_fd, std::nullopt).entries) {
    if (entry.inode == own.st_ino) RemoveSaved(root_fd, entry);
  }
}

// The clusters ext4 holds back, given up while the object lives. The file that keeps the
// value goes once the value is back.
class Ext4ReservedClusters final : public ReservedSpaceRelease {
 public:
  Ext4ReservedClusters(std::string knob, uint64_t old_value, UniqueFd root,
                       std::optional<SavedFile> saved)
      : knob_(std::move(knob)),
        old_value_(old_value),
        root_(std::move(root)),
        saved_(std::move(saved)) {}
  ~Ext4ReservedClusters() override {
    if (WriteKnob(knob_, std::to_string(old_value_)) && saved_) {
      RemoveSavedFile(root_.get(), *saved_);
    }
  }

 private:
  std::string knob_;
  uint64_t old_value_;
  UniqueFd root_;
  std::optional<SavedFile> saved_;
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
    if (const std::optional<std::string> knob = ReservedClustersKnob(DeviceName(st.st_dev))) {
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
  const std::optional<std::string> device_name = DeviceName(st.st_dev);
  const std::optional<std::string> knob = ReservedClustersKnob(device_name);
  if (!knob) return nullptr;
  const std::optional<Ext4Super> super = ReadSuperblock(*device_name, st.st_dev);
  const std::optional<std::string> tag = KnobTag(*knob);
  const SavedValues saved = ReadSavedValues(root_fd.get(), tag);
  std::string text;
  std::ifstream(*knob) >> text;
  const std::optional<uint64_t> held = ParseCount(text);
  if (!held) return nullptr;
  // The knob at 0 with a value saved for it: a run was killed while it filled, and nothing set
  // the knob since. The value the mount gave is the saved one, not what the knob reads once it
  // has been written.
  const FoundReserve found = ResolveSavedReserve(
      *held, saved.value, super ? std::optional<uint64_t>(super->default_reserve) : std::nullopt,
      [&knob](uint64_t value) { return WriteKnob(*knob, std::to_string(value)); });
  if (found.remove_saved) {
    for (const SavedEntry& entry : saved.entries) RemoveSaved(root_fd.get(), entry);
  }
  const uint64_t old_value = found.mount_value;
  if (old_value == 0) return nullptr;
  // The file takes a file entry of its own: it is made only when the fill files the free space
  // needs (one per 100 MiB) leave one over, so that it never stands in a fill file's way. A
  // value is saved only where the next run can bound it by ext4's default, read from the
  // superblock; without one, a killed run leaves the knob at 0 until the next mount.
  const uint64_t fill_files =
      figures.f_bfree * figures.f_frsize / static_cast<uint64_t>(kLargestFillFile) + 1;
  std::optional<SavedFile> saved_file;
  if (tag && super && figures.f_ffree > fill_files) {
    saved_file = SaveValue(root_fd.get(), old_value, *tag);
  }
  if (!WriteKnob(*knob, "0")) {
    const int err = errno;
    if (saved_file) RemoveSavedFile(root_fd.get(), *saved_file);
    throw FailureFromWin32(Win32CodeForErrno(err), HeldBackText(std::to_string(old_value), err) + " (" +
                                                       std::string(kReleaseReservedSpace) + ", " +
                                                       root + ")");
  }
  return std::make_unique<Ext4ReservedClusters>(*knob, old_value, std::move(root_fd),
                                                std::move(saved_file));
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
