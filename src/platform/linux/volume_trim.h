#pragma once

#include <string>

#include "platform/volumes.h"

namespace tmnv::platform::linux_impl {

// Volumes::TrimDeletedClusters on Linux: FITRIM over the whole free space of the volume whose
// root is the Linux folder given, with no link on its way. Neither deleting a file nor punching
// a hole in it sends TRIM on a volume mounted without `discard` (the default of ext4, and
// ntfs-3g never does), so the clusters the fill files gave up are handed to the storage here.
// FITRIM goes only to ext4, whose TRIM passes over every cluster a file holds, up to the
// volume's last one; every other file system is answered `withheld` with 50 and the reason
// (ntfs-3g 2022.10.3 discards clusters a live file holds at the very end of the volume, which
// then read as zeros). A refusal answers its Windows code: 50 when the device below takes no
// TRIM, 21 when the folder is no volume of its own, 5 with the missing right named when this
// process may not ask (FITRIM takes CAP_SYS_ADMIN).
FreedClustersTrim TrimVolumeFreeSpace(const std::string& folder);

}  // namespace tmnv::platform::linux_impl
