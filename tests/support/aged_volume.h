#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/loop_volume.h"

namespace tmnv::testing {

// What AgeVolume left on a volume: the markers the deleted and the kept files were filled with
// (each unique to the run), and how often each stands in the raw image after the ageing.
struct AgedVolume {
  std::string deleted_marker;
  std::string live_marker;
  int64_t deleted_in_image = 0;
  int64_t live_in_image = 0;
  // The kept files, by their path below the volume's folder, with their lengths: each holds
  // copies of live_marker, cut to its length.
  std::vector<std::pair<std::string, int64_t>> live_files;
};

// The first kept file of `aged` that is missing or no longer reads as it was written, or ""
// when each does. The volume must be mounted.
std::string FirstKeptFileChanged(const LoopVolume& volume, const AgedVolume& aged);

// Ages a mounted volume as years of use do: `files` small files of 1 to 8 KiB (sizes from a
// fixed seed) in folders of 1,000, filled with copies of a marker, then every other one
// deleted again. On NTFS through ntfs-3g this leaves the free space in thousands of runs of one
// to three clusters between the kept files. The volume stays mounted; its image is counted
// after a sync.
AgedVolume AgeVolume(LoopVolume& volume, int files);

// Ages a mounted volume until it is nearly full, as a disk of many kept files is: pairs of a
// small file of 1 to 8 KiB and a kept file of 16 to 160 KiB (sizes from a fixed seed) until
// the volume takes no more, then the small files deleted. What is free then lies in thousands
// of holes of one or two clusters between kept files (some 6 % of a 256 MiB volume); on NTFS
// through ntfs-3g a fill in 64 KiB writes gets stuck short of them.
AgedVolume AgeVolumeNearlyFull(LoopVolume& volume);

// The aged NTFS volumes a run is tried on, each with the erase method of its order (0 Zeros,
// 1 Nsa3 with three passes).
struct AgedShape {
  const char* name;
  int size_mib;
  int small_files;  // AgeVolume's files; 0: AgeVolumeNearlyFull
  int erase_method;
};
inline constexpr AgedShape kAgedShapes[] = {
    {"Sparse", 768, 6000, 0},
    {"NearlyFull", 256, 0, 0},
    {"NearlyFullThreePasses", 256, 0, 1},
};
// Ages the mounted volume as the shape says.
AgedVolume AgeVolume(LoopVolume& volume, const AgedShape& shape);

}  // namespace tmnv::testing
