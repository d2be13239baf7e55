#include "platform/linux/volume_admission.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/ext4_reserve.h"
#include "platform/linux/ntfs3g_xattrs.h"
#include "platform/linux/path_map.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/volume_file.h"

// The allow-list. An erasure is proven only where every phase reaches everything the volume
// keeps of deleted files: NTFS through ntfs-3g (its cluster tips, free clusters and free file
// records, read through the device and the table ntfs-3g shows) and ext4 (its free blocks, the
// reserves it keeps back included, and the blocks its journal still holds). Every other file
// system keeps deleted data where a fill never reaches: an overlay in its lower layer, xfs in
// blocks it keeps back, btrfs inline in its metadata, FAT and exFAT in what they never free.
namespace tmnv::platform::linux_impl {
namespace {

constexpr const char* kRemount = "mount it with ntfs-3g -o streams_interface=windows";

Failure Refusal(uint32_t code, std::string message) {
  return FailureFromWin32(code, std::move(message) + ".");
}

// What this process lacks to erase the volume of `root`, each said in a sentence: access
// denied, with what gives it all. Root that still lacks something runs with rights taken away
// (capabilities dropped, a user namespace, a read-only /sys), as in a container.
Failure LacksRights(std::string_view operation, std::string_view root,
                    const std::vector<std::string>& missing) {
  std::string message = Win32ErrorText(win32::kAccessDenied) + " (" + std::string(operation) +
                        ", " + std::string(root) + ") This user cannot erase " + std::string(root) +
                        ": ";
  for (size_t i = 0; i < missing.size(); ++i) message += (i == 0 ? "" : "; ") + missing[i];
  message += ::geteuid() == 0 ? "; run it as root with all of root's rights." : "; run it as root.";
  return FailureFromWin32(win32::kAccessDenied, std::move(message));
}

// The cluster and block sizes of the ext4 volume on `device` (the mount's source, checked to be
// the device the mount names); none with the errno in `error` when the superblock cannot be
// read.
struct Ext4Units {
  uint64_t block = 0;
  uint64_t cluster = 0;
};
std::optional<Ext4Units> ReadExt4Units(const Mount& mount, int& error) {
  // Followed: udev names a device-mapper volume (LVM, LUKS) by a link in /dev/mapper, and what
  // is opened is checked below to be the mount's own device.
  const UniqueFd fd(::open(mount.source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    error = errno;
    return std::nullopt;
  }
  struct stat st {};
  uint8_t super[1024] = {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != mount.device ||
      ::pread(fd.get(), super, sizeof super, 1024) != static_cast<ssize_t>(sizeof super) ||
      super[0x38] != 0x53 || super[0x39] != 0xEF) {
    error = ENODEV;
    return std::nullopt;
  }
  const auto log_size = [&](size_t at) {
    return uint64_t{1024} << (super[at] & 0x1F);  // s_log_block_size, s_log_cluster_size
  };
  constexpr uint8_t kRoCompatBigalloc = 0x02;  // bit 0x200 of s_feature_ro_compat (0x64)
  const bool bigalloc = (super[0x65] & kRoCompatBigalloc) != 0;
  const Ext4Units units{log_size(0x18), bigalloc ? log_size(0x1C) : log_size(0x18)};
  return units;
}

// Whether the kernel lets this process ask ext4 `request` (probed with `argument`, which makes
// it change nothing): false only when it answers that the right is missing.
bool MayAsk(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument) == 0 || (errno != EPERM && errno != EACCES);
}

// What of an ext4 volume's free space this process cannot write or make durable, each said
// in a sentence (see Ext4BlocksOutOfReach too).
std::vector<std::string> Ext4RightsMissing(const std::string& folder, bool trims) {
  std::vector<std::string> missing = Ext4BlocksOutOfReach(folder);
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return missing;
  std::vector<std::string> uses;
  // A dry run asks only whether the checkpoint would be made; a volume without a journal
  // answers ENODEV and needs none.
  uint32_t dry_run = kExt4CheckpointDryRun;
  if (!MayAsk(fd.get(), kExt4IocCheckpoint, &dry_run)) uses.push_back("ext4's journal checkpoint");
  // A range shorter than a block is refused once the right is checked: nothing is trimmed.
  fstrim_range nothing{.start = 0, .len = 0, .minlen = 0};
  if (trims && !MayAsk(fd.get(), FITRIM, &nothing)) uses.push_back("FITRIM (the TRIM of SSDs)");
  if (!uses.empty()) {
    missing.push_back("this process lacks CAP_SYS_ADMIN, which " + uses[0] +
                      (uses.size() > 1 ? " and " + uses[1] + " need" : " needs"));
  }
  return missing;
}

// Why an ext4 volume cannot be erased whatever the rights: its clusters are larger than its
// blocks (bigalloc). ext4 gives each block of a fill file's extent tree a whole cluster and
// writes only the block; the rest of such a cluster keeps what it held, and is free again once
// the fill file is deleted.
void RefuseBigalloc(std::string_view root, const Mount& mount, std::vector<std::string>& missing) {
  int error = 0;
  const std::optional<Ext4Units> units = ReadExt4Units(mount, error);
  if (!units) {
    missing.push_back("the device " + mount.source + " of the ext4 volume cannot be read (" +
                      std::strerror(error) + "), so its cluster size cannot be told");
    return;
  }
  if (units->cluster == units->block) return;
  throw Refusal(win32::kNotSupported,
                std::string(root) + " is ext4 with bigalloc (clusters of " +
                    std::to_string(units->cluster) + " bytes, blocks of " +
                    std::to_string(units->block) +
                    "), whose free space this program cannot erase: ext4 writes a file's map "
                    "into one block of a cluster and leaves the rest of that cluster as it was");
}

// Why an NTFS volume served by FUSE is not one ntfs-3g shows as the erasure needs it.
void RefuseNtfsMount(std::string_view root, const std::string& folder) {
  struct stat st {};
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd && ::fstatat(fd.get(), "$MFT", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    throw Refusal(win32::kNotSupported,
                  std::string(root) +
                      " is NTFS served without its file table $MFT (lowntfs-3g shows none), "
                      "where the free file records are read; " +
                      kRemount);
  }
  if (!ShowsStreamList(folder)) {
    throw Refusal(win32::kNotSupported,
                  std::string(root) +
                      " is NTFS mounted without streams_interface=windows, which hides the "
                      "named streams whose cluster tips the erasure overwrites; remount it with "
                      "ntfs-3g -o streams_interface=windows");
  }
}

}  // namespace

std::string TellFileSystem(const Mount& mount, std::string_view operation, std::string_view root) {
  int error = 0;
  if (std::optional<std::string> name = WindowsFileSystemName(mount, error)) return *name;
  const std::string device = "its device " + mount.source + " (FUSE mount " + mount.mount_point +
                             ") cannot be read (" + std::strerror(error) + ")";
  if (error == EACCES || error == EPERM) {
    throw LacksRights(operation, root, {device + ", so its file system cannot be told"});
  }
  throw FailureFromWin32(win32::kNotReady, Win32ErrorText(win32::kNotReady) + " (" +
                                               std::string(operation) + ", " + std::string(root) +
                                               ") The file system of " + std::string(root) +
                                               " cannot be told: " + device + ".");
}

void CheckErasable(std::string_view root, const std::string& folder, bool trims) {
  constexpr std::string_view kOperation = "erasure rights";
  const std::optional<Mount> mount = MountAt(folder);
  if (!mount) {
    throw FailureFromWin32(
        win32::kNotReady,
        WithHint(Win32ErrorText(win32::kNotReady) + " (" + std::string(kOperation) + ", " +
                     std::string(root) + ")",
                 DriveFolderHint(root, /*folder_is_no_mount_point=*/true)));
  }
  const std::string& type = mount->fs_type;
  const bool fuse = type == "fuseblk" || type == "fuse";
  const std::string name = TellFileSystem(*mount, kOperation, root);
  const bool ntfs = fuse && name == "NTFS";
  if (!ntfs && type != "ext4") {
    if (name == "NTFS") {
      throw Refusal(win32::kNotSupported, std::string(root) + " is NTFS through the kernel's " +
                                              type + " driver, whose file table this program "
                                                     "does not read; " +
                                              kRemount);
    }
    const std::string what =
        fuse ? type + " (a FUSE mount of " + mount->source + " that holds no NTFS)" : type;
    throw Refusal(win32::kNotSupported,
                  std::string(root) + " is " + what +
                      ", a file system whose free space this program cannot erase");
  }
  if (mount->root != "/") {
    throw Refusal(win32::kNotReady,
                  std::string(root) + " is " + mount->root + " of " + mount->source +
                      ", not the volume's root; map the folder the volume itself is mounted on");
  }
  struct statvfs figures {};
  if (::statvfs(folder.c_str(), &figures) == 0 && (figures.f_flag & ST_RDONLY) != 0) {
    throw Refusal(win32::kWriteProtect,
                  std::string(root) + " is mounted read-only; mount it read-write");
  }

  // NTFS takes no right beyond reading its device (where the cluster tips and the free file
  // records are found through the boot sector and the table): TellFileSystem read it.
  if (ntfs) return RefuseNtfsMount(root, folder);
  std::vector<std::string> missing;
  RefuseBigalloc(root, *mount, missing);
  for (std::string& what : Ext4RightsMissing(folder, trims)) missing.push_back(std::move(what));
  if (!missing.empty()) throw LacksRights(kOperation, root, missing);
}

}  // namespace tmnv::platform::linux_impl
