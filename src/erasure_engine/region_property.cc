/*
 * Fills a region for one root from the platform's volume queries: file system name, total size and
 * the free bytes available.
 */
#include "erasure_engine/region_property.h"

#include "platform/platform.h"
#include "platform/volumes.h"

namespace tmnv::Eal {

RegionProperty RegionProperty::Describe(const std::string& root) {
  platform::Volumes& volumes = platform::VolumeIo();
  RegionProperty region;
  // DeviceName is the root exactly as passed, and Index keeps 0.
  region.DeviceName = root;
  region.FileSystemName = volumes.FileSystemName(root);
  const platform::VolumeSpace space = volumes.GetDiskFreeSpaceEx(root);
  region.TotalBytes = space.total_bytes;
  region.AvailableBytes = space.available_bytes;
  return region;
}

}  // namespace tmnv::Eal
