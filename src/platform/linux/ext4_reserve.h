#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/volumes.h"

// Space ext4 keeps back from ordinary writes, and what a fill may do about it.
namespace tmnv::platform::linux_impl {

// The operation named in the failures of ReleaseExt4Reserves.
inline constexpr std::string_view kReleaseReservedSpace = "release reserved space";

// The free blocks this process can write: on ext4 with root's rights the free blocks but
// those the kernel holds back, else the blocks available to unprivileged writes.
uint64_t CallerFreeBlocks(const std::string& linux_path, const struct statvfs& figures);

// Gives up the clusters ext4 holds back on the volume of `root` (its folder `linux_path`)
// while the result lives; none on another file system or where nothing is held back. Fails
// when blocks kept for root are left that this process may not write.
std::unique_ptr<ReservedSpaceRelease> ReleaseExt4Reserves(const std::string& root,
                                                          const std::string& linux_path);

// Fails a new file that the file system refused for want of space: "cannot make" when free
// blocks are left (no file entry can be made), else "disk full".
[[noreturn]] void ThrowNoFileEntry(const std::string& path, const std::string& linux_path);

}  // namespace tmnv::platform::linux_impl
