#include "platform/volumes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/failure.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/ext4_reserve.h"
#include "platform/linux/held_fill_files.h"
#include "platform/linux/held_folder.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/ntfs_free_records.h"
#include "platform/linux/ntfs_volume.h"
#include "platform/linux/path_map.h"
#include "platform/linux/volume_admission.h"
#include "platform/linux/volume_file.h"
#include "platform/linux/volume_trim.h"

namespace tmnv::platform::linux_impl {
namespace {

constexpr std::string_view kEraseRights = "erasure rights";

// A drive whose folder is no volume of its own; the message says what to fix in the map.
Failure NotReady(std::string_view operation, std::string_view path) {
  return FailureFromWin32(
      win32::kNotReady, WithHint(Win32ErrorText(win32::kNotReady) + " (" + std::string(operation) +
                                     ", " + std::string(path) + ")",
                                 DriveFolderHint(path, /*folder_is_no_mount_point=*/true)));
}

// The Linux path of a path on a volume. A drive or share whose folder is not a mount point is
// no volume of its own and is refused as not ready.
// `volume_folder` receives the folder of the volume, "" for a Linux path.
std::string VolumePath(const std::string& path, std::string_view operation,
                       std::string* volume_folder = nullptr) {
  const DriveMap map = DriveMap::FromEnvironment();
  std::string linux_path = map.ToLinux(path);
  if (const std::optional<std::string> folder = map.RootFolderOf(path)) {
    if (!IsMountPointFolder(*folder)) throw NotReady(operation, path);
    if (volume_folder != nullptr) *volume_folder = *folder;
  }
  return linux_path;
}

struct statvfs StatVolume(const std::string& path, std::string_view operation) {
  const std::string linux_path = VolumePath(path, operation);
  struct statvfs figures {};
  if (::statvfs(linux_path.c_str(), &figures) != 0) {
    ThrowLastError(errno, operation, path, linux_path);
  }
  return figures;
}

// A lock every run takes on what it made (OpenLocked takes the same on its fill files), kept
// with the descriptor it is taken on.
class LockedEntry final : public EntryHold {
 public:
  explicit LockedEntry(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

class LinuxVolumesImpl final : public Volumes {
 public:
  bool GetDiskFreeSpace(const std::string& root, DiskGeometry& out, uint32_t& error) override {
    try {
      const struct statvfs figures = StatVolume(root, "disk free space");
      // Linux reports blocks, not sectors: a block counts as its 512-byte sectors.
      const auto block = static_cast<uint32_t>(figures.f_frsize);
      out.bytes_per_sector = block % 512 == 0 ? 512 : block;
      out.sectors_per_cluster = block / out.bytes_per_sector;
      out.free_clusters = CallerFreeBlocks(LinuxPath(root), figures);
      out.total_clusters = figures.f_blocks;
      error = 0;
      return true;
    } catch (const Failure& failure) {
      error = failure.Win32Code();
      return false;
    }
  }

  VolumeSpace GetDiskFreeSpaceEx(const std::string& path) override {
    const struct statvfs figures = StatVolume(path, "disk free space");
    const auto block = static_cast<int64_t>(figures.f_frsize);
    VolumeSpace space;
    space.total_bytes = static_cast<int64_t>(figures.f_blocks) * block;
    space.available_bytes =
        static_cast<int64_t>(CallerFreeBlocks(LinuxPath(path), figures)) * block;
    space.free_bytes = static_cast<int64_t>(figures.f_bfree) * block;
    space.kept_from_caller = KeptFromCaller(LinuxPath(path), figures);
    return space;
  }

  std::string FileSystemName(const std::string& root) override {
    std::string folder;
    const std::string linux_path = VolumePath(root, "volume information", &folder);
    struct stat st {};
    if (::stat(linux_path.c_str(), &st) != 0) {
      ThrowLastError(errno, "volume information", root, linux_path);
    }
    // A drive's folder is a mount point: its mount is the one on top there, whatever device
    // number the file system gives its files (a btrfs subvolume has one of its own).
    const std::optional<Mount> mount = folder.empty() ? MountOf(linux_path) : MountAt(folder);
    if (!mount) ThrowLastError(ENODEV, "volume information", root, linux_path);
    return TellFileSystem(*mount, "volume information", root);
  }

  void CheckEraseRights(const std::string& root, bool trims) override {
    std::string folder;
    const std::string linux_path = VolumePath(root, kEraseRights, &folder);
    CheckErasable(root, folder.empty() ? linux_path : folder, trims);
  }

  bool IsVolumeRoot(const std::string& path) override {
    try {
      const DriveMap map = DriveMap::FromEnvironment();
      const std::string linux_path = map.ToLinux(path);
      const std::optional<std::string> folder = map.RootFolderOf(path);
      const std::optional<std::string> real = RealPath(linux_path);
      if (!real) return false;
      if (folder && RealPath(*folder) != real) return false;
      return IsMountPointFolder(*real);
    } catch (...) {
      return false;
    }
  }

  std::unique_ptr<ReservedSpaceRelease> ReleaseReservedSpace(const std::string& root) override {
    return ReleaseExt4Reserves(root, VolumePath(root, kReleaseReservedSpace));
  }

  void FlushVolume(const std::string& root) override {
    // The drive map may name the mount through a link, as it may for every other call.
    const std::string linux_path = VolumePath(root, "flush volume");
    const std::string folder = RealPath(linux_path).value_or(linux_path);
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) ThrowLastError(errno, "flush volume", root, folder);
    // syncfs reports a write-back error of the file system since the descriptor was opened,
    // and an aborted journal, which an earlier deletion met.
    if (::syncfs(fd.get()) != 0) ThrowLastError(errno, "flush volume", root, folder);
  }

  bool SameVolume(const std::string& a, const std::string& b) override {
    try {
      struct stat first {};
      struct stat second {};
      return ::stat(LinuxPath(a).c_str(), &first) == 0 &&
             ::stat(LinuxPath(b).c_str(), &second) == 0 && first.st_dev == second.st_dev;
    } catch (...) {
      return false;
    }
  }

  FreedClustersTrim TrimDeletedClusters(const std::string& root) override {
    try {
      // The drive map may name the mount through a link, as it may for every other call.
      const std::string linux_path = VolumePath(root, "trim");
      return TrimVolumeFreeSpace(RealPath(linux_path).value_or(linux_path));
    } catch (const Failure& failure) {
      return FreedClustersTrim::Refused(failure.Win32Code());
    }
  }

  std::unique_ptr<VolumeFile> CreateFillFile(const std::string& path) override {
    std::string volume;
    const std::string linux_path = VolumePath(path, "create file", &volume);
    UniqueFd fd = fill_files_.Create(path, linux_path);
    return MakeVolumeFile(std::move(fd), path, /*write_through=*/true, volume);
  }

  std::unique_ptr<VolumeFile> OpenExclusive(const std::string& path) override {
    const std::string linux_path = VolumePath(path, "open file");
    // A fill file is the run's own, held since its making: the held file is opened again,
    // whatever its name leads to by now.
    UniqueFd fd = fill_files_.Reopen(linux_path);
    if (!fd) fd = OpenLocked(path, linux_path, O_RDWR, "open file");
    return MakeVolumeFile(std::move(fd), path, /*write_through=*/false);
  }

  std::unique_ptr<EntryHold> TryHold(const std::string& path) override {
    const std::string linux_path = VolumePath(path, "hold");
    UniqueFd fd(
        ::open(linux_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) ThrowLastError(errno, "hold", path, linux_path);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return nullptr;
      ThrowLastError(errno, "hold", path, linux_path);
    }
    return std::make_unique<LockedEntry>(std::move(fd));
  }

  bool FileExists(const std::string& path) override {
    try {
      const std::string linux_path = LinuxPath(path);
      if (fill_files_.Holds(linux_path)) return true;
      struct stat st {};
      if (::stat(linux_path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
      // Only "not there" means not there.
      return errno != ENOENT && errno != ENOTDIR;
    } catch (...) {
      return false;
    }
  }

  void DeleteFile(const std::string& path) override {
    const std::string linux_path = VolumePath(path, "delete file");
    if (fill_files_.Delete(path, linux_path)) return;
    // No fill file of this run: only the last name is not followed.
    if (::unlink(linux_path.c_str()) != 0 && errno != ENOENT) {
      ThrowLastError(errno, "delete file", path, linux_path);
    }
  }

  void CreateDirectory(const std::string& path) override {
    const std::string linux_path = VolumePath(path, "create folder");
    if (::mkdir(linux_path.c_str(), 0755) == 0) return;
    if (errno == EEXIST) {
      throw FailureFromWin32(win32::kAlreadyExists, Win32ErrorText(win32::kAlreadyExists) +
                                                        " (create folder, " + path + ")");
    }
    ThrowLastError(errno, "create folder", path, linux_path);
  }

  std::unique_ptr<HeldFolder> CreateHeldDirectory(const std::string& root,
                                                  std::string_view name) override {
    std::string volume;
    const std::string linux_root = VolumePath(root, "create folder", &volume);
    return CreateHeldVolumeFolder(root, linux_root, volume, name);
  }

  bool DirectoryExists(const std::string& path) override {
    try {
      const std::string linux_path = LinuxPath(path);
      struct stat st {};
      return ::stat(linux_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } catch (...) {
      return false;
    }
  }

  void DeleteDirectoryTree(const std::string& path) override {
    const std::string linux_path = VolumePath(path, "delete folder");
    std::error_code ec;
    // remove_all removes links themselves and never follows them.
    std::filesystem::remove_all(linux_path, ec);
    if (ec && ec.value() != ENOENT) ThrowLastError(ec.value(), "delete folder", path, linux_path);
  }

  bool QueryNtfsVolumeData(const std::string& path, std::span<uint8_t> out, uint32_t& returned,
                           uint32_t& error) override {
    returned = 0;
    error = 0;
    std::string linux_path;
    try {
      linux_path = VolumePath(path, "volume data");
    } catch (const Failure& failure) {
      error = failure.Win32Code();
      return false;
    }
    return NtfsVolumeData(linux_path, out, returned, error);
  }

  bool CountFreeFileRecords(const std::string& path, const std::string& own_prefix,
                            FreeFileRecords& out, uint32_t& error,
                            const std::function<bool()>& go_on) override {
    out = {};
    error = 0;
    try {
      return CountNtfsFreeRecords(VolumePath(path, "file records"), own_prefix, out, error,
                                  go_on);
    } catch (const Failure& failure) {
      error = failure.Win32Code();
      return false;
    }
  }
 private:
  HeldFillFiles fill_files_;
};

}  // namespace

Volumes* LinuxVolumes() {
  static LinuxVolumesImpl volumes;
  return &volumes;
}

}  // namespace tmnv::platform::linux_impl
