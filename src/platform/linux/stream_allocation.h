#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

// What the file system has allocated to an open stream, and the allocation unit of its volume.
namespace tmnv::platform::linux_impl {

// The allocation unit of the volume of an open file in bytes, learnt once per mounted volume
// (`device` is the file's st_dev). None with errno set when the volume cannot be asked.
std::optional<uint32_t> VolumeAllocationUnit(int fd, dev_t device);

// The bytes the file system has allocated to an open stream (`st` its fstat): the sum of its
// extents, written, unwritten or delayed. st_blocks would count the block of extended
// attributes too and make a file look preallocated; it is the answer only where extents cannot
// be asked (FUSE), and `from_blocks` then says so. False with errno set when the extents cannot
// be read.
bool AllocatedBytes(int fd, const struct stat& st, int64_t& out, bool& from_blocks);

// True when ntfs-3g keeps the stream inside its file record, so that it has no cluster and no
// tip, though st_blocks counts it a block of its own: `allocated` is what AllocatedBytes read
// from st_blocks. `entry` is the lstat of the file the stream belongs to, `ntfs_name` the
// stream's ntfs-3g name ("" for the main stream).
bool KeptInFileRecord(int fd, const struct stat& st, int64_t allocated, const struct stat& entry,
                      const std::string& ntfs_name);

}  // namespace tmnv::platform::linux_impl
