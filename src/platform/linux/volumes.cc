#include "platform/volumes.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/ntfs_records.h"
#include "platform/linux/path_map.h"
#include "platform/linux/volume_trim.h"

namespace tmnv::platform::linux_impl {
namespace {

// Unbuffered writes must start, end and sit in memory on this boundary. 4 KiB covers every
// logical block size the erased volumes use.
constexpr size_t kDirectAlignment = 4096;
// Bounce buffer for an unbuffered write whose bytes are not aligned in memory.
constexpr size_t kBounceBytes = 1 << 20;
// EXT4_IOC_CHECKPOINT: writes every journal transaction home.
constexpr unsigned long kExt4IocCheckpoint = _IOW('f', 43, uint32_t);
// The Windows attribute bit of a compressed file, as ntfs-3g shows it in system.ntfs_attrib.
constexpr uint32_t kNtfsCompressed = 0x800;

// --- The mount table ------------------------------------------------------------------------

struct Mount {
  dev_t device = 0;
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// Undoes the octal escapes (\040 for a blank) of /proc/self/mountinfo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<Mount> ParseMounts() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, major_minor, root, mount_point, field;
    fields >> id >> parent >> major_minor >> root >> mount_point;
    // Optional fields run up to the lone "-".
    while (fields >> field && field != "-") {
    }
    Mount mount;
    fields >> mount.fs_type >> mount.source;
    mount.mount_point = Unescape(mount_point);
    mount.source = Unescape(mount.source);
    const size_t colon = major_minor.find(':');
    if (colon == std::string::npos) continue;
    mount.device = makedev(std::strtoul(major_minor.c_str(), nullptr, 10),
                           std::strtoul(major_minor.c_str() + colon + 1, nullptr, 10));
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// The mount table, read again only after it changed: the kernel marks an open
// /proc/self/mountinfo with a priority event whenever something is mounted or unmounted.
// The generation counts the readings, so that what was learnt of a mount is forgotten with
// the table it came from.
struct MountTable {
  std::mutex mutex;
  int watch = -1;
  bool read = false;
  uint64_t generation = 0;
  std::vector<Mount> mounts;

  // Called with the mutex held.
  void Refresh() {
    if (watch < 0) watch = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (read && watch >= 0) {
      struct pollfd event {
        watch, POLLPRI, 0
      };
      if (::poll(&event, 1, 0) >= 0 && (event.revents & (POLLPRI | POLLERR)) == 0) return;
    }
    // Watched from before the reading, so a change during it is seen at the next call.
    mounts = ParseMounts();
    read = watch >= 0;
    ++generation;
  }
};

MountTable& Mounts() {
  static MountTable table;
  return table;
}

std::vector<Mount> ReadMounts() {
  MountTable& table = Mounts();
  std::lock_guard lock(table.mutex);
  table.Refresh();
  return table.mounts;
}

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool IsMountPointFolder(const std::string& folder) {
  const std::optional<std::string> real = RealPath(folder);
  if (!real) return false;
  for (const Mount& mount : ReadMounts()) {
    if (mount.mount_point == *real) return true;
  }
  return false;
}

// The mount a path lies on: the deepest mount point above it on the same device.
std::optional<Mount> MountOf(const std::string& linux_path) {
  struct stat st {};
  const std::optional<std::string> real = RealPath(linux_path);
  if (!real || ::stat(real->c_str(), &st) != 0) return std::nullopt;
  std::optional<Mount> best;
  for (Mount& mount : ReadMounts()) {
    if (mount.device != st.st_dev) continue;
    const std::string& point = mount.mount_point;
    const bool above = point == "/" || *real == point ||
                       (real->compare(0, point.size(), point) == 0 && (*real)[point.size()] == '/');
    if (above && (!best || point.size() >= best->mount_point.size())) best = std::move(mount);
  }
  return best;
}

// True when the device or image behind a mount starts with an NTFS boot sector.
bool HasNtfsBootSector(const std::string& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char sector[512];
  const ssize_t got = ::pread(fd, sector, sizeof sector, 0);
  ::close(fd);
  return got == static_cast<ssize_t>(sizeof sector) && std::memcmp(sector + 3, "NTFS    ", 8) == 0;
}

std::string WindowsFileSystemName(const Mount& mount) {
  const std::string& type = mount.fs_type;
  if (type == "ntfs" || type == "ntfs3") return "NTFS";
  // ntfs-3g shows only as a FUSE mount; the boot sector tells what it serves.
  if ((type == "fuseblk" || type == "fuse") && HasNtfsBootSector(mount.source)) return "NTFS";
  if (type == "vfat") return "FAT32";
  if (type == "exfat") return "exFAT";
  return type;
}

Failure NotReady(std::string_view operation, std::string_view path) {
  return FailureFromWin32(win32::kNotReady, Win32ErrorText(win32::kNotReady) + " (" +
                                                std::string(operation) + ", " + std::string(path) +
                                                ")");
}

// The Linux path of a path on a volume. A drive or share whose folder is not a mount point is
// no volume of its own and is refused as not ready.
// `volume_folder` receives the folder of the volume, "" for a Linux path.
std::string VolumePath(const std::string& path, std::string_view operation,
                       std::string* volume_folder = nullptr) {
  const DriveMap map = DriveMap::FromEnvironment();
  std::string linux_path = map.ToLinux(path);
  if (const std::optional<std::string> folder = map.RootFolderOf(path)) {
    if (!IsMountPointFolder(*folder)) throw NotReady(operation, path);
    if (volume_folder != nullptr) *volume_folder = *folder;
  }
  return linux_path;
}

// The volumes whose file system refused to write its journal home (FUSE, file systems without
// such a journal), known until the mount table changes; "" is no volume.
class CheckpointRefusals {
 public:
  bool Refused(const std::string& volume) {
    if (volume.empty()) return false;
    std::lock_guard lock(mutex_);
    Forget();
    return refused_.count(volume) != 0;
  }
  void Remember(const std::string& volume) {
    if (volume.empty()) return;
    std::lock_guard lock(mutex_);
    Forget();
    refused_.insert(volume);
  }

 private:
  void Forget() {
    const uint64_t now = MountTableGeneration();
    if (now == generation_) return;
    refused_.clear();
    generation_ = now;
  }
  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::set<std::string> refused_;
};

CheckpointRefusals& Refusals() {
  static CheckpointRefusals refusals;
  return refusals;
}

struct statvfs StatVolume(const std::string& path, std::string_view operation) {
  const std::string linux_path = VolumePath(path, operation);
  struct statvfs figures {};
  if (::statvfs(linux_path.c_str(), &figures) != 0) {
    ThrowLastError(errno, operation, path, linux_path);
  }
  return figures;
}

// --- Space kept back -----------------------------------------------------------------------
//
// ext4 keeps blocks back from ordinary writes in two ways: the blocks reserved for root (set
// when the volume is made, 5 % by default), which a caller with root's rights may write, and
// the clusters the kernel holds back for itself (/sys/fs/ext4/<device>/reserved_clusters, 2 %
// up to 4,096 clusters), which nobody's writes reach. statvfs counts both in f_bfree and
// leaves both out of f_bavail. Both are free space that holds whatever was deleted there.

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

// The free blocks this process can write: on ext4 with root's rights the free blocks but
// those the kernel holds back, else the blocks available to unprivileged writes.
uint64_t CallerFreeBlocks(const std::string& linux_path, const struct statvfs& figures) {
  if (figures.f_bfree > figures.f_bavail && IsExt4(linux_path) && MayWriteRootReserve()) {
    return figures.f_bfree - std::min<uint64_t>(figures.f_bfree, HeldBackClusters(linux_path));
  }
  return figures.f_bavail;
}

bool WriteKnob(const std::string& knob, const std::string& value) {
  const int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = value + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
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

std::unique_ptr<ReservedSpaceRelease> ReleaseExt4Reserves(const std::string& root) {
  constexpr std::string_view kOperation = "release reserved space";
  const std::string linux_path = VolumePath(root, kOperation);
  if (!IsExt4(linux_path)) return nullptr;
  struct statvfs figures {};
  struct stat st {};
  if (::statvfs(linux_path.c_str(), &figures) != 0 || ::stat(linux_path.c_str(), &st) != 0) {
    ThrowLastError(errno, kOperation, root, linux_path);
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
            std::string(kOperation) + ", " + root + ")");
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
                               std::strerror(err) + " (" + std::string(kOperation) + ", " + root +
                               ")");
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

// --- NTFS volume data ----------------------------------------------------------------------
//
// Linux has no FSCTL_GET_NTFS_VOLUME_DATA. Its answer is built from what the volume holds on
// the device: the boot sector gives the geometry, record 0 of the master file table (the
// record of $MFT itself) gives the table's valid data length. ntfs-3g writes its metadata
// through the device's page cache, which the reads below share, so they see the live table.

constexpr uint32_t kInsufficientBuffer = 122;
// Update sequences protect every 512-byte stride of a file record, whatever the sector size.
constexpr size_t kFixupStride = 512;
constexpr size_t kNtfsVolumeDataBytes = 96;
constexpr size_t kNtfsExtendedVolumeDataBytes = 32;

void PutLittleEndian(std::span<uint8_t> out, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct NtfsGeometry {
  uint32_t bytes_per_sector = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t bytes_per_record = 0;
  int64_t total_sectors = 0;
  int64_t mft_lcn = 0;
  int64_t mft_mirror_lcn = 0;
  uint64_t serial = 0;
};

bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The volume's geometry from its boot sector; none when the sector is no sane NTFS one.
std::optional<NtfsGeometry> ReadNtfsBootSector(int device) {
  uint8_t sector[512];
  if (::pread(device, sector, sizeof sector, 0) != static_cast<ssize_t>(sizeof sector) ||
      std::memcmp(sector + 3, "NTFS    ", 8) != 0) {
    return std::nullopt;
  }
  NtfsGeometry g;
  g.bytes_per_sector = static_cast<uint32_t>(LittleEndianAt(sector + 0x0B, 2));
  // Sectors per cluster above 0x80 are a negative power of two (clusters beyond 64 KiB).
  const uint32_t spc_field = sector[0x0D];
  const uint64_t sectors_per_cluster =
      spc_field > 0x80 ? uint64_t{1} << (256 - spc_field) : spc_field;
  // Clusters per file record: a positive count, or a negative power of two in bytes.
  const auto per_record = static_cast<int8_t>(sector[0x40]);
  g.total_sectors = static_cast<int64_t>(LittleEndianAt(sector + 0x28, 8));
  g.mft_lcn = static_cast<int64_t>(LittleEndianAt(sector + 0x30, 8));
  g.mft_mirror_lcn = static_cast<int64_t>(LittleEndianAt(sector + 0x38, 8));
  g.serial = LittleEndianAt(sector + 0x48, 8);
  if (g.bytes_per_sector < 256 || g.bytes_per_sector > 4096 || !IsPowerOfTwo(g.bytes_per_sector) ||
      !IsPowerOfTwo(sectors_per_cluster)) {
    return std::nullopt;
  }
  const uint64_t cluster = g.bytes_per_sector * sectors_per_cluster;
  const uint64_t record = per_record > 0 ? cluster * static_cast<uint64_t>(per_record)
                          : per_record < 0 && per_record > -32 ? uint64_t{1} << -per_record
                                                               : 0;
  if (cluster > (uint64_t{1} << 31) || record < kFixupStride || record > (1 << 20) ||
      record % kFixupStride != 0 || g.mft_lcn <= 0 || g.total_sectors <= 0) {
    return std::nullopt;
  }
  g.bytes_per_cluster = static_cast<uint32_t>(cluster);
  g.bytes_per_record = static_cast<uint32_t>(record);
  return g;
}

// The initialised size of the unnamed $DATA attribute's first extent in a file record, or
// none when the record keeps it elsewhere (an attribute list) or is malformed.
std::optional<int64_t> InitializedDataSize(const std::vector<uint8_t>& record) {
  constexpr uint32_t kData = 0x80;
  const std::optional<size_t> data =
      FindAttribute(record, [&](size_t at, uint32_t type, size_t length) {
        const bool first_unnamed_extent = type == kData && record[at + 8] != 0 &&
                                          record[at + 9] == 0 && length >= 0x40 &&
                                          LittleEndianAt(&record[at + 0x10], 8) == 0;
        return first_unnamed_extent ? Walk::kFound : Walk::kNext;
      });
  if (!data) return std::nullopt;
  return static_cast<int64_t>(LittleEndianAt(&record[*data + 0x38], 8));
}

// The valid data length of the master file table: from its own record on the device, or,
// where that record does not hold it, the size ntfs-3g reports for "$MFT" in the root.
std::optional<int64_t> MftValidDataLength(int device, const NtfsGeometry& g,
                                          const std::string& mount_point) {
  std::vector<uint8_t> record(g.bytes_per_record);
  const auto at = static_cast<off_t>(g.mft_lcn * static_cast<int64_t>(g.bytes_per_cluster));
  if (::pread(device, record.data(), record.size(), at) == static_cast<ssize_t>(record.size()) &&
      ApplyFixups(record)) {
    if (const std::optional<int64_t> size = InitializedDataSize(record)) return size;
  }
  struct stat st {};
  if (::stat((mount_point + "/$MFT").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return static_cast<int64_t>(st.st_size);
  }
  return std::nullopt;
}

bool NtfsVolumeData(const std::string& linux_path, std::span<uint8_t> out, uint32_t& returned,
                    uint32_t& error) {
  const int fd = ::open(linux_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = Win32CodeForErrno(errno, linux_path);
    return false;
  }
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};

  const std::optional<Mount> mount = MountOf(linux_path);
  if (!mount || WindowsFileSystemName(*mount) != "NTFS") {
    error = 1;  // ERROR_INVALID_FUNCTION, as a volume of another file system answers
    return false;
  }
  if (out.size() < kNtfsVolumeDataBytes) {
    error = kInsufficientBuffer;
    return false;
  }
  // A kernel driver writes the table's record home only on a sync; ntfs-3g has done so.
  ::syncfs(fd);
  const int device = ::open(mount->source.c_str(), O_RDONLY | O_CLOEXEC);
  if (device < 0) {
    error = Win32CodeForErrno(errno);
    return false;
  }
  const CloseFd close_device{device};
  const std::optional<NtfsGeometry> g = ReadNtfsBootSector(device);
  if (!g) {
    error = win32::kIoDevice;
    return false;
  }
  const std::optional<int64_t> mft_length = MftValidDataLength(device, *g, mount->mount_point);
  if (!mft_length) {
    error = win32::kIoDevice;
    return false;
  }
  struct statvfs figures {};
  const uint64_t free_clusters =
      ::fstatvfs(fd, &figures) == 0 && figures.f_frsize > 0
          ? static_cast<uint64_t>(figures.f_bfree) * figures.f_frsize / g->bytes_per_cluster
          : 0;
  const uint64_t sectors_per_cluster = g->bytes_per_cluster / g->bytes_per_sector;

  // NTFS_VOLUME_DATA_BUFFER, then NTFS_EXTENDED_VOLUME_DATA where there is room for it.
  std::fill(out.begin(), out.end(), uint8_t{0});
  PutLittleEndian(out, 0, g->serial, 8);
  PutLittleEndian(out, 8, static_cast<uint64_t>(g->total_sectors), 8);
  PutLittleEndian(out, 16, static_cast<uint64_t>(g->total_sectors) / sectors_per_cluster, 8);
  PutLittleEndian(out, 24, free_clusters, 8);
  PutLittleEndian(out, 40, g->bytes_per_sector, 4);
  PutLittleEndian(out, 44, g->bytes_per_cluster, 4);
  PutLittleEndian(out, 48, g->bytes_per_record, 4);
  PutLittleEndian(out, 52, g->bytes_per_record / g->bytes_per_cluster, 4);
  PutLittleEndian(out, 56, static_cast<uint64_t>(*mft_length), 8);
  PutLittleEndian(out, 64, static_cast<uint64_t>(g->mft_lcn), 8);
  PutLittleEndian(out, 72, static_cast<uint64_t>(g->mft_mirror_lcn), 8);
  returned = kNtfsVolumeDataBytes;
  if (out.size() >= kNtfsVolumeDataBytes + kNtfsExtendedVolumeDataBytes) {
    PutLittleEndian(out, 96, kNtfsExtendedVolumeDataBytes, 4);
    PutLittleEndian(out, 100, 3, 2);  // NTFS 3.1, the version mkntfs and current Windows write
    PutLittleEndian(out, 102, 1, 2);
    PutLittleEndian(out, 104, g->bytes_per_sector, 4);
    returned += kNtfsExtendedVolumeDataBytes;
  }
  return true;
}

// --- NTFS file identity ----------------------------------------------------------------------
//
// Windows names a file on NTFS by the lower 32 bits of the boot sector's serial number and its
// file reference: the record number in the master file table and the record's sequence
// number, which NTFS counts up whenever the record is freed. ntfs-3g gives the record number
// as the inode number and shows the boot sector and the table as the files "$Boot" and "$MFT"
// of the root to whoever may read the volume. The table is read there, where it is as ntfs-3g
// has it, never older; the boot sector, which does not change, from the device where that
// may be read, else there as well.

// Offsets in a file record's header. The record's own number is kept only by NTFS 3.1, whose
// update sequence starts at 0x30 or later.
constexpr size_t kRecordSequence = 0x10;
constexpr size_t kRecordFlags = 0x16;
constexpr size_t kBaseRecord = 0x20;
constexpr size_t kRecordNumber = 0x2C;
constexpr uint16_t kRecordInUse = 0x1;

bool IsNtfsMountType(const std::string& type) {
  return type == "ntfs" || type == "ntfs3" || type == "fuseblk" || type == "fuse";
}

std::optional<NtfsGeometry> ReadNtfsBootSectorAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<NtfsGeometry> g = ReadNtfsBootSector(fd);
  ::close(fd);
  return g;
}

// The tables held open, per device: while a volume is held (HoldMasterFileTable), the
// unbuffered descriptor of its table is opened at the first read and kept until the last hold
// goes, instead of an open and a close per record. Only an unbuffered descriptor is kept: it
// reads what the file system has now, never a page an earlier read left in the cache.
struct HeldTable {
  int holds = 0;
  int fd = -1;
  uint64_t generation = 0;  // of the mount table when the descriptor was opened
};

std::mutex& HeldTablesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<dev_t, HeldTable>& HeldTables() {
  static std::map<dev_t, HeldTable> tables;
  return tables;
}

// One unbuffered read of a record into `record`; -1 with errno set when it fails.
ssize_t ReadDirect(int fd, off_t at, std::vector<uint8_t>& record) {
  const size_t size = (record.size() + kDirectAlignment - 1) / kDirectAlignment * kDirectAlignment;
  auto* buffer = static_cast<uint8_t*>(::operator new[](size, std::align_val_t{kDirectAlignment}));
  const ssize_t got = ::pread(fd, buffer, record.size(), at);
  const int err = errno;
  if (got == static_cast<ssize_t>(record.size())) std::memcpy(record.data(), buffer, record.size());
  ::operator delete[](buffer, std::align_val_t{kDirectAlignment});
  errno = err;
  return got;
}

// Reads one record of the table, unbuffered where the file system takes it: a buffered read
// would fetch a whole read-ahead window of the table for the one record, every time, since
// each open drops what an earlier one read.
bool ReadRecord(const std::string& mft, dev_t device, off_t at, std::vector<uint8_t>& record) {
  {
    const std::lock_guard lock(HeldTablesMutex());
    const auto held = HeldTables().find(device);
    if (held != HeldTables().end()) {
      HeldTable& table = held->second;
      const uint64_t now = MountTableGeneration();
      if (table.fd >= 0 && table.generation != now) {
        ::close(table.fd);
        table.fd = -1;
      }
      if (table.fd < 0) {
        const int fd = ::open(mft.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == device) {
          table.fd = fd;
          table.generation = now;
        } else if (fd >= 0) {
          ::close(fd);
        }
      }
      if (table.fd >= 0) {
        const ssize_t got = ReadDirect(table.fd, at, record);
        if (got >= 0) return got == static_cast<ssize_t>(record.size());
      }
    }
  }
  const int direct = ::open(mft.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
  if (direct >= 0) {
    const ssize_t got = ReadDirect(direct, at, record);
    const int err = errno;
    ::close(direct);
    if (got >= 0) return got == static_cast<ssize_t>(record.size());
    if (err != EINVAL) return false;
  }
  const int fd = ::open(mft.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read =
      ::pread(fd, record.data(), record.size(), at) == static_cast<ssize_t>(record.size());
  ::close(fd);
  return read;
}

// An in-use base record of the table, its fixups applied; none when it cannot be read.
std::optional<std::vector<uint8_t>> BaseRecord(const std::string& mft, dev_t device,
                                               const NtfsGeometry& g, uint64_t record_number) {
  std::vector<uint8_t> record(g.bytes_per_record);
  const auto at = static_cast<off_t>(record_number * g.bytes_per_record);
  if (!ReadRecord(mft, device, at, record) || !ApplyFixups(record)) return std::nullopt;
  if ((LittleEndianAt(&record[kRecordFlags], 2) & kRecordInUse) == 0) return std::nullopt;
  // An extension record belongs to the base record it names.
  if (LittleEndianAt(&record[kBaseRecord], 8) != 0) return std::nullopt;
  if (LittleEndianAt(&record[4], 2) >= 0x30 &&
      LittleEndianAt(&record[kRecordNumber], 4) != (record_number & 0xFFFFFFFFu)) {
    return std::nullopt;
  }
  return record;
}

// --- Files ------------------------------------------------------------------------------------

class LinuxVolumeFile final : public VolumeFile {
 public:
  // `write_through`: every write reaches the device before Write returns.
  // `volume`: the folder of the file's volume ("" when unknown).
  LinuxVolumeFile(int fd, std::string path, bool write_through, std::string volume = {})
      : fd_(fd), path_(std::move(path)), volume_(std::move(volume)), write_through_(write_through) {
    if (!write_through) return;
    // Unbuffered writes go straight to the device without the page cache. Where the file
    // system does not take them, each write is synchronous instead.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0) {
      direct_ = true;
      direct_now_ = true;
    } else {
      sync_each_write_ = true;
    }
  }

  ~LinuxVolumeFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (bounce_ != nullptr) ::operator delete[](bounce_, std::align_val_t{kDirectAlignment});
  }

  void Write(std::span<const uint8_t> bytes) override {
    const uint8_t* data = bytes.data();
    size_t left = bytes.size();
    bool needs_sync = false;
    while (left > 0) {
      ssize_t done = 0;
      if (direct_ && Aligned(position_) && Aligned(left)) {
        const uint8_t* source = data;
        size_t count = left;
        if (!Aligned(reinterpret_cast<uintptr_t>(data))) {
          count = std::min(left, kBounceBytes);
          std::memcpy(Bounce(), data, count);
          source = bounce_;
        }
        SetDirect(true);
        done = ::pwrite(fd_, source, count, position_);
        synced_ = false;
      } else {
        // A stretch an unbuffered write cannot take (the short end of a write) goes through
        // the cache and is synced before Write returns, so it is written through as well.
        if (direct_) SetDirect(false);
        done = ::pwrite(fd_, data, left, position_);
        synced_ = false;
        needs_sync = needs_sync || direct_ || sync_each_write_;
      }
      if (done < 0) {
        if (errno == EINTR) continue;
        ThrowLastError(errno, "write", path_);
      }
      // A file system that takes nothing more without an error number is full.
      if (done == 0) ThrowLastError(ENOSPC, "write", path_);
      // A short count is not the end: the next call writes the rest or reports why not (a
      // full volume answers ENOSPC only on the call after the one that filled it).
      data += done;
      left -= static_cast<size_t>(done);
      position_ += done;
    }
    if (needs_sync) Sync("write");
  }

  void Seek(int64_t position) override {
    if (position < 0) ThrowLastError(EINVAL, "seek", path_);
    position_ = position;
  }

  int64_t Length() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) ThrowLastError(errno, "length", path_);
    return st.st_size;
  }

  void Flush() override {
    // Data a write synced already, with nothing written since, is on the device.
    if (!synced_) Sync("flush");
    if (write_through_) CheckpointJournal();
  }

  void Close() override {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone whatever close answers; a FUSE file system reports late write
    // errors here.
    if (::close(fd) != 0 && errno != EINTR) ThrowLastError(errno, "close", path_);
  }

  uint32_t SetCompressionNone() override {
    uint32_t attributes = 0;
    const ssize_t got = ::fgetxattr(fd_, "system.ntfs_attrib", &attributes, sizeof attributes);
    // Only a file system without the attribute is asked the other way; any other failure is
    // no answer, and must not pass for "stored uncompressed".
    if (got < 0 && errno != EOPNOTSUPP && errno != ENODATA) return Win32CodeForErrno(errno);
    if (got == static_cast<ssize_t>(sizeof attributes)) {
      if ((attributes & kNtfsCompressed) == 0) return 0;
      const uint32_t cleared = attributes & ~kNtfsCompressed;
      if (::fsetxattr(fd_, "system.ntfs_attrib", &cleared, sizeof cleared, 0) != 0) {
        return Win32CodeForErrno(errno);
      }
      // ntfs-3g accepts the attribute and may still keep a file compressed: what counts is
      // what the file is afterwards.
      if (::fgetxattr(fd_, "system.ntfs_attrib", &attributes, sizeof attributes) !=
              static_cast<ssize_t>(sizeof attributes) ||
          (attributes & kNtfsCompressed) != 0) {
        return win32::kNotSupported;
      }
      return 0;
    }
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      // A file system that knows no compression stores every file uncompressed.
      if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return 0;
      return Win32CodeForErrno(errno);
    }
    if ((flags & FS_COMPR_FL) == 0) return 0;
    flags &= ~FS_COMPR_FL;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) return Win32CodeForErrno(errno);
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_COMPR_FL) != 0) {
      return win32::kNotSupported;
    }
    return 0;
  }

  uint32_t FileLevelTrim(std::span<const uint8_t> input) override {
    if (input.size() < 8) return win32::kInvalidParameter;
    const uint32_t count = ReadU32(input, 4);
    if (input.size() < 8 + 16 * static_cast<uint64_t>(count)) return win32::kInvalidParameter;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t offset = ReadU64(input, 8 + 16 * i);
      const uint64_t length = ReadU64(input, 8 + 16 * i + 8);
      if (offset > INT64_MAX || length > INT64_MAX) return win32::kInvalidParameter;
      if (length == 0) continue;
      synced_ = false;
      // Punching a hole hands the range back to the storage, which is what TRIM asks for; the
      // file keeps its length.
      if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(length)) != 0) {
        return Win32CodeForErrno(errno);
      }
    }
    return 0;
  }

 private:
  static bool Aligned(uint64_t value) { return value % kDirectAlignment == 0; }

  static uint32_t ReadU32(std::span<const uint8_t> in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<size_t>(i)];
    return v;
  }
  static uint64_t ReadU64(std::span<const uint8_t> in, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[at + static_cast<size_t>(i)];
    return v;
  }

  uint8_t* Bounce() {
    if (bounce_ == nullptr) {
      bounce_ =
          static_cast<uint8_t*>(::operator new[](kBounceBytes, std::align_val_t{kDirectAlignment}));
    }
    return bounce_;
  }

  void SetDirect(bool on) {
    if (direct_now_ == on) return;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) != 0) {
      ThrowLastError(errno, "write", path_);
    }
    direct_now_ = on;
  }

  // A journaling file system keeps a file's new mapping blocks (ext4's extent blocks) in its
  // journal and writes them home later; a block freed before that is never written at home
  // and keeps what it held before. Writing the journal home makes the flushed file durable
  // where it lies, so deleting it afterwards leaves its mapping behind, not older data. Only a
  // write error fails the flush: a file system without such a journal (or a caller without
  // the right to ask) simply has nothing to write home.
  void CheckpointJournal() {
    if (Refusals().Refused(volume_)) return;
    uint32_t flags = 0;
    if (::ioctl(fd_, kExt4IocCheckpoint, &flags) == 0) return;
    if (errno == EIO) ThrowLastError(errno, "flush", path_);
    // A file system without the request refuses it for every file of the volume.
    if (errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
      Refusals().Remember(volume_);
    }
  }

  void Sync(std::string_view operation) {
    if (::fdatasync(fd_) != 0) ThrowLastError(errno, operation, path_);
    synced_ = true;
  }

  int fd_;
  std::string path_;
  std::string volume_;
  bool write_through_ = false;
  bool synced_ = false;  // fdatasync succeeded and nothing was written since
  int64_t position_ = 0;
  bool direct_ = false;           // the file system takes unbuffered writes
  bool direct_now_ = false;       // the descriptor is set for them at the moment
  bool sync_each_write_ = false;  // no unbuffered writes: every write is synced instead
  uint8_t* bounce_ = nullptr;
};

// Opens a file and takes it for this holder alone: Linux has no share modes, so a lock that
// every opener in this program takes stands in for "shared with nobody".
int OpenLocked(const std::string& path, const std::string& linux_path, int flags,
               std::string_view operation) {
  const int fd = ::open(linux_path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ENOSPC && (flags & O_CREAT) != 0) ThrowNoFileEntry(path, linux_path);
    ThrowLastError(errno, operation, path, linux_path);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw FailureFromWin32(win32::kSharingViolation, Win32ErrorText(win32::kSharingViolation) +
                                                           " (" + std::string(operation) + ", " +
                                                           path + ")");
    }
    ThrowLastError(err, operation, path, linux_path);
  }
  return fd;
}

class LinuxVolumesImpl final : public Volumes {
 public:
  bool GetDiskFreeSpace(const std::string& root, DiskGeometry& out, uint32_t& error) override {
    try {
      const struct statvfs figures = StatVolume(root, "disk free space");
      // Linux reports blocks, not sectors: a block counts as its 512-byte sectors.
      const auto block = static_cast<uint32_t>(figures.f_frsize);
      out.bytes_per_sector = block % 512 == 0 ? 512 : block;
      out.sectors_per_cluster = block / out.bytes_per_sector;
      out.free_clusters = CallerFreeBlocks(LinuxPath(root), figures);
      out.total_clusters = figures.f_blocks;
      error = 0;
      return true;
    } catch (const Failure& failure) {
      error = failure.Win32Code();
      return false;
    }
  }

  VolumeSpace GetDiskFreeSpaceEx(const std::string& path) override {
    const struct statvfs figures = StatVolume(path, "disk free space");
    const auto block = static_cast<int64_t>(figures.f_frsize);
    VolumeSpace space;
    space.total_bytes = static_cast<int64_t>(figures.f_blocks) * block;
    space.available_bytes =
        static_cast<int64_t>(CallerFreeBlocks(LinuxPath(path), figures)) * block;
    space.free_bytes = static_cast<int64_t>(figures.f_bfree) * block;
    return space;
  }

  std::string FileSystemName(const std::string& root) override {
    const std::string linux_path = VolumePath(root, "volume information");
    struct stat st {};
    if (::stat(linux_path.c_str(), &st) != 0) {
      ThrowLastError(errno, "volume information", root, linux_path);
    }
    const std::optional<Mount> mount = MountOf(linux_path);
    if (!mount) ThrowLastError(ENODEV, "volume information", root, linux_path);
    return WindowsFileSystemName(*mount);
  }

  bool IsVolumeRoot(const std::string& path) override {
    try {
      const DriveMap map = DriveMap::FromEnvironment();
      const std::string linux_path = map.ToLinux(path);
      const std::optional<std::string> folder = map.RootFolderOf(path);
      const std::optional<std::string> real = RealPath(linux_path);
      if (!real) return false;
      if (folder && RealPath(*folder) != real) return false;
      return IsMountPointFolder(*real);
    } catch (...) {
      return false;
    }
  }

  std::unique_ptr<ReservedSpaceRelease> ReleaseReservedSpace(const std::string& root) override {
    return ReleaseExt4Reserves(root);
  }

  bool SameVolume(const std::string& a, const std::string& b) override {
    try {
      struct stat first {};
      struct stat second {};
      return ::stat(LinuxPath(a).c_str(), &first) == 0 &&
             ::stat(LinuxPath(b).c_str(), &second) == 0 && first.st_dev == second.st_dev;
    } catch (...) {
      return false;
    }
  }

  uint32_t TrimDeletedClusters(const std::string& root) override {
    return TrimVolumeFreeSpace(root);
  }

  std::unique_ptr<VolumeFile> CreateFillFile(const std::string& path) override {
    std::string volume;
    const std::string linux_path = VolumePath(path, "create file", &volume);
    const int fd = OpenLocked(path, linux_path, O_RDWR | O_CREAT | O_EXCL, "create file");
    return std::make_unique<LinuxVolumeFile>(fd, path, /*write_through=*/true, volume);
  }

  std::unique_ptr<VolumeFile> OpenExclusive(const std::string& path) override {
    const std::string linux_path = VolumePath(path, "open file");
    const int fd = OpenLocked(path, linux_path, O_RDWR, "open file");
    return std::make_unique<LinuxVolumeFile>(fd, path, /*write_through=*/false);
  }

  bool FileExists(const std::string& path) override {
    try {
      const std::string linux_path = LinuxPath(path);
      struct stat st {};
      if (::stat(linux_path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
      // Only "not there" means not there.
      return errno != ENOENT && errno != ENOTDIR;
    } catch (...) {
      return false;
    }
  }

  void DeleteFile(const std::string& path) override {
    const std::string linux_path = VolumePath(path, "delete file");
    if (::unlink(linux_path.c_str()) != 0 && errno != ENOENT) {
      ThrowLastError(errno, "delete file", path, linux_path);
    }
  }

  void CreateDirectory(const std::string& path) override {
    const std::string linux_path = VolumePath(path, "create folder");
    if (::mkdir(linux_path.c_str(), 0755) == 0) return;
    if (errno == EEXIST) {
      throw FailureFromWin32(win32::kAlreadyExists, Win32ErrorText(win32::kAlreadyExists) +
                                                        " (create folder, " + path + ")");
    }
    ThrowLastError(errno, "create folder", path, linux_path);
  }

  bool DirectoryExists(const std::string& path) override {
    try {
      const std::string linux_path = LinuxPath(path);
      struct stat st {};
      return ::stat(linux_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } catch (...) {
      return false;
    }
  }

  void DeleteDirectoryTree(const std::string& path) override {
    const std::string linux_path = VolumePath(path, "delete folder");
    std::error_code ec;
    // remove_all removes links themselves and never follows them.
    std::filesystem::remove_all(linux_path, ec);
    if (ec && ec.value() != ENOENT) ThrowLastError(ec.value(), "delete folder", path, linux_path);
  }

  bool QueryNtfsVolumeData(const std::string& path, std::span<uint8_t> out, uint32_t& returned,
                           uint32_t& error) override {
    returned = 0;
    error = 0;
    std::string linux_path;
    try {
      linux_path = VolumePath(path, "volume data");
    } catch (const Failure& failure) {
      error = failure.Win32Code();
      return false;
    }
    return NtfsVolumeData(linux_path, out, returned, error);
  }
};

}  // namespace

uint64_t MountTableGeneration() {
  MountTable& table = Mounts();
  std::lock_guard lock(table.mutex);
  table.Refresh();
  return table.generation;
}

namespace {

// What is known of the NTFS volume mounted from a device: the folder it is mounted on ("" for
// the root of the tree) and its boot sector, which stays as it is while it is mounted: it is
// read once per mount.
struct KnownNtfs {
  std::string root;
  NtfsGeometry geometry;
};

std::optional<KnownNtfs> KnownNtfsVolume(dev_t device) {
  static std::mutex mutex;
  static uint64_t generation = 0;
  static std::map<dev_t, std::optional<KnownNtfs>> known;
  const uint64_t now = MountTableGeneration();
  std::lock_guard lock(mutex);
  if (generation != now) {
    known.clear();
    generation = now;
  }
  auto found = known.find(device);
  if (found == known.end()) {
    std::optional<Mount> mount;
    for (Mount& candidate : ReadMounts()) {
      if (candidate.device == device) {
        mount = std::move(candidate);
        break;
      }
    }
    std::optional<KnownNtfs> volume;
    if (mount && IsNtfsMountType(mount->fs_type)) {
      const std::string root = mount->mount_point == "/" ? "" : mount->mount_point;
      std::optional<NtfsGeometry> geometry = ReadNtfsBootSectorAt(root + "/$Boot");
      if (!geometry) geometry = ReadNtfsBootSectorAt(mount->source);
      // A sector that could not be read is asked again next time.
      if (!geometry) return std::nullopt;
      volume = KnownNtfs{root, *geometry};
    }
    found = known.emplace(device, std::move(volume)).first;
  }
  return found->second;
}

}  // namespace

std::optional<FileIdentityInfo> NtfsFileIdentity(dev_t device, uint64_t inode,
                                                 std::optional<int64_t>* creation) {
  const std::optional<KnownNtfs> volume = KnownNtfsVolume(device);
  if (!volume) return std::nullopt;
  FileIdentityInfo identity;
  identity.volume_serial_number = static_cast<uint32_t>(volume->geometry.serial);
  constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;
  identity.file_index = inode & kRecordNumberMask;
  // Without its sequence number the reference is the record number alone: it never matches
  // the full reference read where the table can be read.
  if (inode == identity.file_index) {
    if (const std::optional<std::vector<uint8_t>> record =
            BaseRecord(volume->root + "/$MFT", device, volume->geometry, identity.file_index)) {
      identity.file_index |= LittleEndianAt(&(*record)[kRecordSequence], 2) << 48;
      if (creation != nullptr) *creation = CreationTimeInRecord(*record);
    }
  }
  return identity;
}

std::optional<uint32_t> NtfsRecordSize(dev_t device) {
  const std::optional<KnownNtfs> volume = KnownNtfsVolume(device);
  if (!volume) return std::nullopt;
  return volume->geometry.bytes_per_record;
}

std::optional<std::vector<uint8_t>> NtfsFileRecord(dev_t device, uint64_t record_number) {
  const std::optional<KnownNtfs> volume = KnownNtfsVolume(device);
  if (!volume || record_number >= (uint64_t{1} << 48)) return std::nullopt;
  return BaseRecord(volume->root + "/$MFT", device, volume->geometry, record_number);
}

std::shared_ptr<void> HoldMasterFileTable(dev_t device) {
  {
    const std::lock_guard lock(HeldTablesMutex());
    ++HeldTables()[device].holds;
  }
  return std::shared_ptr<void>(nullptr, [device](void*) {
    const std::lock_guard lock(HeldTablesMutex());
    const auto held = HeldTables().find(device);
    if (held == HeldTables().end() || --held->second.holds > 0) return;
    if (held->second.fd >= 0) ::close(held->second.fd);
    HeldTables().erase(held);
  });
}

Volumes* LinuxVolumes() {
  static LinuxVolumesImpl volumes;
  return &volumes;
}

}  // namespace tmnv::platform::linux_impl
