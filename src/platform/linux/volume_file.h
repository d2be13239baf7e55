#pragma once

#include <sys/ioctl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/unique_fd.h"
#include "platform/volumes.h"

// The files Volumes opens for a fill and for TRIM: taken for their holder alone, written
// through to the device where asked.
namespace tmnv::platform::linux_impl {

// EXT4_IOC_CHECKPOINT: writes every journal transaction home. Only a holder of CAP_SYS_ADMIN
// may ask; with kExt4CheckpointDryRun the kernel only answers whether it would.
inline constexpr unsigned long kExt4IocCheckpoint = _IOW('f', 43, uint32_t);
inline constexpr uint32_t kExt4CheckpointDryRun = 0x4;

// Opens a file and takes it for this holder alone: Linux has no share modes, so a lock that
// every opener in this program takes stands in for "shared with nobody". `path` names the file
// in failures; a new file the volume has no entry left for fails as ThrowNoFileEntry tells.
UniqueFd OpenLocked(const std::string& path, const std::string& linux_path, int flags,
                    std::string_view operation);
// OpenLocked of `name` (one name) in the held folder `dir_fd`, no path looked at on the way: a
// new file that finds its folder gone fails with 3 (path not found). `figures_folder`: the
// Linux folder whose volume is asked for the figures of a refused new file.
UniqueFd OpenLockedAt(int dir_fd, const std::string& name, const std::string& path, int flags,
                      std::string_view operation, const std::string& figures_folder);

// The file of an open descriptor. `write_through`: a file this process has just made, whose
// every write reaches the device before Write returns, and whose flush writes the file
// system's journal home; only such a file takes file-level TRIM, however it is opened again.
// `volume`: the folder of the file's volume ("" when unknown), where a file system that cannot
// write its journal home is remembered as such.
std::unique_ptr<VolumeFile> MakeVolumeFile(UniqueFd fd, std::string path, bool write_through,
                                           std::string volume = {});

}  // namespace tmnv::platform::linux_impl
