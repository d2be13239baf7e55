#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tmnv {

// A provider of a volume's shadow copies. The engine only calls it; this system supplies none.
class IVolumeShadowCopies {
 public:
  virtual ~IVolumeShadowCopies() = default;
  virtual int32_t Count(const std::string& volume) = 0;
  // Deletes the volume's shadow copies and returns how many went.
  virtual int32_t Delete(const std::string& volume) = 0;
};

// Receives the full paths of the fill files, in creation order, after the last pass filled
// the volume and before the files are deleted. The list is valid only during the call.
using LastPassFilledCallback = std::function<void(const std::vector<std::string>& files)>;

// Sends TRIM for a volume's free space: none on success, else a text that says why not.
using TrimVolumeFunction = std::function<std::optional<std::string>(const std::string& root)>;

// What one call of the engine does; the caller makes one per call.
struct FreeSpaceWipeOptions {
  bool OverwriteClusterTips = false;  // does work only on NTFS
  bool OverwriteFreeSpace = true;
  bool OverwriteFileSystemRecords = false;  // does work only on NTFS
  // The free-cluster phase keeps the reserve on the running system's volume in any case; with
  // this it measures again at the reserve line and fills on while more than twice the reserve
  // is free. The record phase keeps a reserve only with it.
  bool KeepFreeForWindows = false;
  bool DeleteShadowCopies = false;  // only with a provider
  LastPassFilledCallback LastPassFilled;
  TrimVolumeFunction TrimVolume;
  IVolumeShadowCopies* ShadowCopies = nullptr;  // not owned
};

}  // namespace tmnv
