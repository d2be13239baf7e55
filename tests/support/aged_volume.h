#pragma once

#include <cstdint>
#include <string>

#include "support/loop_volume.h"

namespace tmnv::testing {

// What AgeVolume left on a volume: the markers the deleted and the kept files were filled with
// (each unique to the run), and how often each stands in the raw image after the ageing.
struct AgedVolume {
  std::string deleted_marker;
  std::string live_marker;
  int64_t deleted_in_image = 0;
  int64_t live_in_image = 0;
};

// Ages a mounted volume as years of use do: `files` small files of 1 to 8 KiB (sizes from a
// fixed seed) in folders of 1,000, filled with copies of a marker, then every other one
// deleted again. On NTFS through ntfs-3g this leaves the free space in thousands of runs of one
// to three clusters between the kept files. The volume stays mounted; its image is counted
// after a sync.
AgedVolume AgeVolume(LoopVolume& volume, int files);

}  // namespace tmnv::testing
