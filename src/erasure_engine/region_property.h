#pragma once

#include <cstdint>
#include <string>

namespace tmnv::Eal {

// One volume as the engine sees it; filled by the caller, read only by the engine.
struct RegionProperty {
  std::string DeviceName;      // the root path with its trailing separator, for example C:\ .
  std::string FileSystemName;  // as the volume reports it, for example NTFS
  int64_t TotalBytes = 0;      // 0 or less when the caller has none
  int64_t AvailableBytes = 0;  // free at the start; 0 or less when the caller has none
  uint32_t Index = 0;          // names the region in the message for a missing volume path

  // The region of a volume root as the platform reports it (file system name, size, free bytes
  // available to this user). Fails with the platform's input/output or access-denied failure
  // for a drive that is missing, not ready or no volume of its own.
  static RegionProperty Describe(const std::string& root);
};

}  // namespace tmnv::Eal
