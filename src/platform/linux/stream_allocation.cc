#include "platform/linux/stream_allocation.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "platform/linux/linux_parts.h"
#include "platform/linux/ntfs_records.h"

namespace tmnv::platform::linux_impl {
namespace {

// What a mounted volume answers alike for every file: its allocation unit, and that it cannot
// tell a file's extents. Known per device while the mount table stays as it is.
class VolumeFacts {
 public:
  std::optional<uint32_t> Unit(dev_t device) {
    std::lock_guard lock(mutex_);
    const Facts& facts = Of(device);
    return facts.unit;
  }
  void SetUnit(dev_t device, uint32_t unit) {
    std::lock_guard lock(mutex_);
    Of(device).unit = unit;
  }
  bool NoExtents(dev_t device) {
    std::lock_guard lock(mutex_);
    return Of(device).no_extents;
  }
  void SetNoExtents(dev_t device) {
    std::lock_guard lock(mutex_);
    Of(device).no_extents = true;
  }

 private:
  struct Facts {
    std::optional<uint32_t> unit;
    bool no_extents = false;
  };
  Facts& Of(dev_t device) {
    const uint64_t now = MountTableGeneration();
    if (now != generation_) {
      facts_.clear();
      generation_ = now;
    }
    return facts_[device];
  }
  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::map<dev_t, Facts> facts_;
};

VolumeFacts& KnownVolumes() {
  static VolumeFacts facts;
  return facts;
}

}  // namespace

std::optional<uint32_t> VolumeAllocationUnit(int fd, dev_t device) {
  std::optional<uint32_t> known = KnownVolumes().Unit(device);
  if (!known) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return std::nullopt;
    known = static_cast<uint32_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
    KnownVolumes().SetUnit(device, *known);
  }
  return known;
}

bool AllocatedBytes(int fd, const struct stat& st, int64_t& out, bool& from_blocks) {
  from_blocks = false;
  if (KnownVolumes().NoExtents(st.st_dev)) {
    out = static_cast<int64_t>(st.st_blocks) * 512;
    from_blocks = true;
    return true;
  }
  std::vector<uint8_t> buffer(sizeof(struct fiemap) + 64 * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
  int64_t total = 0;
  uint64_t start = 0;
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = 64;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL) {
        // The file system has no such request; an invalid one may be this file's alone.
        if (errno != EINVAL) KnownVolumes().SetNoExtents(st.st_dev);
        out = static_cast<int64_t>(st.st_blocks) * 512;
        from_blocks = true;
        return true;
      }
      return false;
    }
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      total += static_cast<int64_t>(extent.fe_length);
      start = extent.fe_logical + extent.fe_length;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
    }
    if (last || map->fm_mapped_extents < 64) break;
  }
  out = total;
  return true;
}

bool KeptInFileRecord(int fd, const struct stat& st, int64_t allocated, const struct stat& entry,
                      const std::string& ntfs_name) {
  // ntfs-3g counts a stream kept inside its file record in st_blocks as if it had a block of
  // its own. Where clusters are smaller than a record that looks like a stream ending inside
  // its last cluster; the record tells: such a stream has no cluster, so no tip. A stream as
  // long as a record or longer cannot be inside one.
  if (st.st_size <= 0 || allocated != (st.st_size + 511) / 512 * 512) return false;
  if (st.st_size >= NtfsRecordSize(entry.st_dev).value_or(0)) return false;
  // The allocation is the length rounded up to whole clusters of the volume.
  const std::optional<uint32_t> unit = VolumeAllocationUnit(fd, st.st_dev);
  if (!unit) return false;
  const auto cluster = static_cast<int64_t>(*unit);
  if (cluster <= 0 || allocated != (st.st_size + cluster - 1) / cluster * cluster) return false;
  return ResidenceOnNtfs3g(entry.st_dev, static_cast<uint64_t>(entry.st_ino), ntfs_name) ==
         StreamResidence::kResident;
}

}  // namespace tmnv::platform::linux_impl
