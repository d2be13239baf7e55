#pragma once

#include <cstdint>
#include <string>

namespace tmnv::platform::linux_impl {

// Volumes::TrimDeletedClusters on Linux: FITRIM over the whole free space of the volume whose
// root is the Linux folder given, with no link on its way. Neither deleting a file nor punching
// a hole in it sends TRIM on a volume mounted without `discard` (the default of ext4, and
// ntfs-3g never does), so the clusters the fill files gave up are handed to the storage here.
// 0 when the file system took the request, else the Windows code of the refusal: 50 when the
// file system or the device below it takes no TRIM, 21 when the folder is no volume of its own.
uint32_t TrimVolumeFreeSpace(const std::string& folder);

}  // namespace tmnv::platform::linux_impl
