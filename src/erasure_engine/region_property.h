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
};

}  // namespace tmnv::Eal
