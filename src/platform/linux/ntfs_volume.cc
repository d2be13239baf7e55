#include "platform/linux/ntfs_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/failure.h"
#include "base/text.h"
#include "platform/linux/aligned_buffer.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

// --- NTFS volume data ----------------------------------------------------------------------
//
// Linux has no FSCTL_GET_NTFS_VOLUME_DATA. Its answer is built from what the volume holds on
// the device: the boot sector gives the geometry, record 0 of the master file table (the
// record of $MFT itself) gives the table's valid data length. ntfs-3g writes its metadata
// through the device's page cache, which the reads below share, so they see the live table.

constexpr size_t kNtfsVolumeDataBytes = 96;
constexpr size_t kNtfsExtendedVolumeDataBytes = 32;

void PutLittleEndian(std::span<uint8_t> out, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The volume's geometry from the boot sector at the start of `device`; none when it cannot be
// read or is no sane NTFS one.
std::optional<NtfsGeometry> ReadNtfsBootSector(int device) {
  std::array<uint8_t, 512> sector;
  if (::pread(device, sector.data(), sector.size(), 0) != static_cast<ssize_t>(sector.size())) {
    return std::nullopt;
  }
  return ParseNtfsBootSector(sector);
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

// --- NTFS file identity ----------------------------------------------------------------------
//
// Windows names a file on NTFS by the lower 32 bits of the boot sector's serial number and its
// file reference: the record number in the master file table and the record's sequence
// number, which NTFS counts up whenever the record is freed. ntfs-3g gives the record number
// as the inode number and shows the boot sector and the table as the files "$Boot" and "$MFT"
// of the root to whoever may read the volume. The table is read there, where it is as ntfs-3g
// has it, never older; the boot sector, which does not change, from the device where that
// may be read, else there as well.

bool IsNtfsMountType(const std::string& type) {
  return type == "ntfs" || type == "ntfs3" || type == "fuseblk" || type == "fuse";
}

std::optional<NtfsGeometry> ReadNtfsBootSectorAt(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return ReadNtfsBootSector(fd.get());
}

// The tables held open, per device: while a volume is held (HoldMasterFileTable), the
// unbuffered descriptor of its table is opened at the first read and kept until the last hold
// goes, instead of an open and a close per record. Only an unbuffered descriptor is kept: it
// reads what the file system has now, never a page an earlier read left in the cache.
struct HeldTable {
  int holds = 0;
  UniqueFd fd;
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
  ssize_t got = 0;
  int err = 0;
  {
    const AlignedBuffer buffer((record.size() + kDirectAlignment - 1) / kDirectAlignment *
                               kDirectAlignment);
    got = ::pread(fd, buffer.data(), record.size(), at);
    err = errno;
    if (got == static_cast<ssize_t>(record.size())) {
      std::memcpy(record.data(), buffer.data(), record.size());
    }
  }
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
      if (table.fd && table.generation != now) table.fd.reset();
      if (!table.fd) {
        UniqueFd fd(::open(mft.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && st.st_dev == device) {
          table.fd = std::move(fd);
          table.generation = now;
        }
      }
      if (table.fd) {
        const ssize_t got = ReadDirect(table.fd.get(), at, record);
        if (got >= 0) return got == static_cast<ssize_t>(record.size());
      }
    }
  }
  if (const UniqueFd direct(::open(mft.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT)); direct) {
    const ssize_t got = ReadDirect(direct.get(), at, record);
    if (got >= 0) return got == static_cast<ssize_t>(record.size());
    if (errno != EINVAL) return false;
  }
  const UniqueFd fd(::open(mft.c_str(), O_RDONLY | O_CLOEXEC));
  return fd &&
         ::pread(fd.get(), record.data(), record.size(), at) == static_cast<ssize_t>(record.size());
}

// An in-use base record of the table, its fixups applied; none when it cannot be read.
std::optional<std::vector<uint8_t>> BaseRecord(const std::string& mft, dev_t device,
                                               const NtfsGeometry& g, uint64_t record_number) {
  std::vector<uint8_t> record(g.bytes_per_record);
  const auto at = static_cast<off_t>(record_number * g.bytes_per_record);
  if (!ReadRecord(mft, device, at, record) || !ApplyFixups(record)) return std::nullopt;
  const std::optional<RecordHeader> header = ReadRecordHeader(record);
  if (!header || !header->in_use) return std::nullopt;
  // An extension record belongs to the base record it names.
  if (header->base_reference != 0) return std::nullopt;
  if (header->own_number && *header->own_number != (record_number & 0xFFFFFFFFu)) {
    return std::nullopt;
  }
  return record;
}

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

bool NtfsVolumeData(const std::string& linux_path, std::span<uint8_t> out, uint32_t& returned,
                    uint32_t& error) {
  const UniqueFd fd(::open(linux_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = Win32CodeForErrno(errno, linux_path);
    return false;
  }
  const std::optional<Mount> mount = MountOf(linux_path);
  int unreadable = 0;
  const std::optional<std::string> file_system =
      mount ? WindowsFileSystemName(*mount, unreadable) : std::nullopt;
  if (mount && !file_system) {
    // The file system cannot be told: its device cannot be read.
    error = Win32CodeForErrno(unreadable);
    return false;
  }
  if (file_system != "NTFS") {
    error = win32::kInvalidFunction;  // as a volume of another file system answers
    return false;
  }
  if (out.size() < kNtfsVolumeDataBytes) {
    error = win32::kInsufficientBuffer;
    return false;
  }
  // A kernel driver writes the table's record home only on a sync; ntfs-3g has done so.
  ::syncfs(fd.get());
  const UniqueFd device(::open(mount->source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!device) {
    error = Win32CodeForErrno(errno);
    return false;
  }
  const std::optional<NtfsGeometry> g = ReadNtfsBootSector(device.get());
  if (!g) {
    error = win32::kIoDevice;
    return false;
  }
  const std::optional<int64_t> mft_length =
      MftValidDataLength(device.get(), *g, mount->mount_point);
  if (!mft_length) {
    error = win32::kIoDevice;
    return false;
  }
  struct statvfs figures {};
  const uint64_t free_clusters =
      ::fstatvfs(fd.get(), &figures) == 0 && figures.f_frsize > 0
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

std::optional<FileIdentityInfo> NtfsFileIdentity(dev_t device, uint64_t inode,
                                                 std::optional<int64_t>* creation) {
  const std::optional<KnownNtfs> volume = KnownNtfsVolume(device);
  if (!volume) return std::nullopt;
  FileIdentityInfo identity;
  identity.volume_serial_number = static_cast<uint32_t>(volume->geometry.serial);
  identity.file_index = inode & kRecordNumberMask;
  // Without its sequence number the reference is the record number alone: it never matches
  // the full reference read where the table can be read.
  if (inode == identity.file_index) {
    if (const std::optional<std::vector<uint8_t>> record =
            BaseRecord(volume->root + "/$MFT", device, volume->geometry, identity.file_index)) {
      if (const std::optional<RecordHeader> header = ReadRecordHeader(*record)) {
        identity.file_index |= uint64_t{header->sequence} << 48;
      }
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

StreamResidence ResidenceOnNtfs3g(dev_t device, uint64_t record_number,
                                  std::string_view stream_name) {
  const std::optional<std::vector<uint8_t>> record = NtfsFileRecord(device, record_number);
  if (!record) return StreamResidence::kUnknown;
  return ResidenceInRecord(*record, Utf8ToUtf16(stream_name));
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
    HeldTables().erase(held);
  });
}

}  // namespace tmnv::platform::linux_impl
