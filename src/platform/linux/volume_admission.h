#pragma once

#include <string>
#include <string_view>

#include "platform/linux/mount_table.h"

// Which volumes this program erases on Linux, and what it takes of the process: the volumes
// whose erasure it can prove and nothing else.
namespace tmnv::platform::linux_impl {

// The file system of a mount as Windows names it. A FUSE mount whose device cannot be read
// cannot be told: it fails, access denied when rights are what is missing, else not ready.
// `operation` and `root` name the call in the failure.
std::string TellFileSystem(const Mount& mount, std::string_view operation, std::string_view root);

// Returns when this process can erase the free space of the volume of `root` (a drive root, or
// a Linux path as it stands) mounted on `folder` and prove it; changes nothing. Otherwise it
// fails with one message that names what the volume or the process is and what to do:
// - a folder that is no mount point, or the mount of a folder of a volume (a bind mount; the
//   cluster tips of the files outside it would be left): not ready (21);
// - a file system other than NTFS through ntfs-3g with streams_interface=windows and ext4
//   whose clusters are its blocks (without bigalloc): not supported (50);
// - a read-only mount: write protected (19);
// - rights the phases use and this process lacks (reading the device behind an NTFS volume,
//   ext4's journal checkpoint, FITRIM when `trims`, the clusters and blocks ext4 keeps back):
//   access denied (5), every missing right named.
void CheckErasable(std::string_view root, const std::string& folder, bool trims);

}  // namespace tmnv::platform::linux_impl
