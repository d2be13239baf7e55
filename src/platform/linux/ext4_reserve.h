#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/volumes.h"

// Space ext4 keeps back from ordinary writes, and what a fill may do about it.
namespace tmnv::platform::linux_impl {

// The operation named in the failures of ReleaseExt4Reserves.
inline constexpr std::string_view kReleaseReservedSpace = "release reserved space";

// The free blocks this process can write: on ext4, for the owner of its reserved blocks, the
// free blocks but those the kernel holds back, else the blocks available to everybody's writes.
uint64_t CallerFreeBlocks(const std::string& linux_path, const struct statvfs& figures);

// Why free blocks of the volume are out of this process's reach ("kept for user 1000 and group
// 1000": ext4's reserved blocks, of another owner); empty when none are.
std::string KeptFromCaller(const std::string& linux_path, const struct statvfs& figures);

// What of the free blocks of an ext4 volume (at `linux_path`) this process cannot write, each
// said in a sentence: the clusters the kernel holds back when this process may not give them
// up, the reserved blocks of an owner it is not. Empty when it reaches every free block, and on
// another file system.
std::vector<std::string> Ext4BlocksOutOfReach(const std::string& linux_path);

// Gives up the clusters ext4 holds back on the volume of `root` (its folder `linux_path`)
// while the result lives; none on another file system or where nothing is held back and
// nothing is to be said. The value to put back is kept on the volume root meanwhile, tied to
// the mount, where the next call on the same mount finds it when this process is killed first
// and puts it back (never above ext4's own default for the volume) when the knob is still at
// 0. A value that cannot be kept, and what an earlier run left that stays, are the result's
// warnings.
std::unique_ptr<ReservedSpaceRelease> ReleaseExt4Reserves(const std::string& root,
                                                          const std::string& linux_path);

// Fails a new file that the file system refused for want of space: "cannot make" when free
// blocks are left (no file entry can be made), else "disk full".
[[noreturn]] void ThrowNoFileEntry(const std::string& path, const std::string& linux_path);

}  // namespace tmnv::platform::linux_impl
