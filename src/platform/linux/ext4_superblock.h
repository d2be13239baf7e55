#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// What the superblock of an ext4 volume says of the clusters the kernel holds back.
namespace tmnv::platform::linux_impl {

// The magic of ext2, ext3 and ext4 alike, in their superblocks and in statfs's f_type.
inline constexpr uint16_t kExt4SuperMagic = 0xEF53;

// True when the path lies on an ext2, ext3 or ext4 volume.
bool IsExt4(const std::string& linux_path);

// The clusters the kernel holds back on a fresh mount of the volume whose superblock (the
// 1,024 bytes at offset 1,024 of the device) is given: ext4's own rule, 2 % of the clusters,
// at most 4,096, and none on a volume without extents. None for bytes that are no superblock
// the kernel would mount: fewer than 1,024 of them, another magic, block or cluster sizes
// ext4 does not make.
std::optional<uint64_t> ParseExt4DefaultReserve(std::span<const uint8_t> super);

// The same read from the volume's own device (`device_name` under /dev, which must be the
// block device `device` the volume is mounted from), through the page cache that holds the
// kernel's copy of the superblock. None when it cannot be read.
std::optional<uint64_t> ReadExt4DefaultReserve(const std::string& device_name, dev_t device);

}  // namespace tmnv::platform::linux_impl
