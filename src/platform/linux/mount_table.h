#pragma once

#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

// The mounts of this process as the kernel lists them, read again only after they changed.
namespace tmnv::platform::linux_impl {

struct Mount {
  dev_t device = 0;
  std::string mount_point;
  // The folder of the file system that the mount shows at its mount point: "/" for a volume
  // mounted itself, the bound folder ("/Users") for a bind mount of a folder of it.
  std::string root = "/";
  std::string fs_type;
  std::string source;
  std::string options;  // the file system's own options ("rw,resuid=1000,user_id=0,...")
};

// The mounts a text in the form of /proc/self/mountinfo lists, its octal escapes (\040 for a
// blank) undone. A line without a device number is left out.
std::vector<Mount> ParseMountInfo(std::istream& in);

// The mount table as it is now.
std::vector<Mount> ReadMounts();

// Grows whenever something was mounted or unmounted since the last call: what was learnt of
// a mounted volume holds while it stays the same.
uint64_t MountTableGeneration();

// The path with every link resolved; none when it does not resolve.
std::optional<std::string> RealPath(const std::string& path);

// True when the folder is a mount point itself.
bool IsMountPointFolder(const std::string& folder);

// The mount on top at a folder that is a mount point itself (links resolved); none when the
// folder is no mount point. Unlike MountOf it never compares devices: a btrfs subvolume shows
// a device number of its own, which no row of the table names.
std::optional<Mount> MountAt(const std::string& folder);

// The mount a path lies on: the deepest mount point above it on the same device.
std::optional<Mount> MountOf(const std::string& linux_path);

// Whether the device or image behind a mount starts with an NTFS boot sector; none when its
// first sector cannot be read, with the errno in `error` (EIO for a short read).
std::optional<bool> HasNtfsBootSector(const std::string& source, int& error);

// The name Windows gives the file system of a mount ("NTFS", "FAT32", ...). None when it
// cannot be told: a FUSE mount shows only as "fuseblk" or "fuse", and what it serves is read
// from the boot sector of its device; a device that cannot be read (`error` gets the errno)
// leaves the file system unknown, never "another file system".
std::optional<std::string> WindowsFileSystemName(const Mount& mount, int& error);

}  // namespace tmnv::platform::linux_impl
