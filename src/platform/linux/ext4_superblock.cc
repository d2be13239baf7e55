/*
 * Reads how many clusters ext4 holds back by default, taken from a volume's superblock.
 * ReadExt4DefaultReserve opens the device, checks that it is the mounted block device, and reads
 * the superblock. It then passes the bytes to ParseExt4DefaultReserve, which checks the magic and
 * the sizes before it computes the count. IsExt4 stands apart and answers from statfs alone.
 */
#include "platform/linux/ext4_superblock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

constexpr size_t kSuperSize = 1024;
constexpr off_t kSuperOffset = 1024;

// Joins four bytes little-endian, lowest first. Every offset read lies below 1,024, which the
// parser checks first.
uint32_t Le32(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
         uint32_t{bytes[at + 3]} << 24;
}

}  // namespace

bool IsExt4(const std::string& linux_path) {
  struct statfs figures {};
  return ::statfs(linux_path.c_str(), &figures) == 0 && figures.f_type == kExt4SuperMagic;
}

std::optional<uint64_t> ParseExt4DefaultReserve(std::span<const uint8_t> super) {
  // A short read is refused here, before any fixed offset is read.
  if (super.size() < kSuperSize || (super[0x38] | super[0x39] << 8) != kExt4SuperMagic) {
    return std::nullopt;
  }
  constexpr uint32_t kIncompatExtents = 0x40;
  constexpr uint32_t kIncompat64Bit = 0x80;
  constexpr uint32_t kRoCompatBigalloc = 0x200;
  // The kernel's bounds: blocks of 1 KiB to 64 KiB (a log above 1 KiB of at most 6), clusters
  // of at most 1 GiB (a log of at most 20), and clusters of one block unless bigalloc says
  // otherwise.
  constexpr uint32_t kMostLogBlock = 6;
  constexpr uint32_t kMostLogCluster = 20;
  const uint32_t log_block = Le32(super, 0x18);
  const uint32_t log_cluster = Le32(super, 0x1C);
  const bool bigalloc = (Le32(super, 0x64) & kRoCompatBigalloc) != 0;
  // Without bigalloc the two logs must match, so the shift below is 0. With bigalloc, log_cluster
  // >= log_block keeps the shift from going negative.
  if (log_block > kMostLogBlock ||
      (bigalloc ? log_cluster < log_block || log_cluster > kMostLogCluster
                : log_cluster != log_block)) {
    return std::nullopt;
  }
  const uint32_t incompat = Le32(super, 0x60);
  if ((incompat & kIncompatExtents) == 0) return 0;
  uint64_t blocks = Le32(super, 0x04);
  // For example, 1,000,000 blocks with a shift of 4 gives 62,500 clusters, and 62,500 / 50 is
  // 1,250. With no shift it gives 20,000, capped at 4,096.
  if ((incompat & kIncompat64Bit) != 0) blocks |= uint64_t{Le32(super, 0x150)} << 32;
  // ext4_calculate_resv_clusters: 2 % of the clusters, at most 4,096.
  return std::min<uint64_t>((blocks >> (log_cluster - log_block)) / 50, 4096);
}

std::optional<uint64_t> ReadExt4DefaultReserve(const std::string& device_name, dev_t device) {
  UniqueFd fd(::open(("/dev/" + device_name).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  std::array<uint8_t, kSuperSize> super{};
  // Matching st_rdev refuses a /dev name that leads to a device other than the mount's.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device) {
    return std::nullopt;
  }
  const ssize_t got = ::pread(fd.get(), super.data(), super.size(), kSuperOffset);
  // A partial read is passed on, and the parser refuses it as too short.
  if (got < 0) return std::nullopt;
  return ParseExt4DefaultReserve(std::span<const uint8_t>(super.data(), static_cast<size_t>(got)));
}

}  // namespace tmnv::platform::linux_impl
