#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/loop_volume.h"

namespace tmnv::testing {

// The forensic proof of an erasure on a loop volume. Before the erasure it plants a live file
// and files that it deletes again, each 4 KiB block of them marked with a marker unique to the
// run; what was deleted stays in the free clusters until something overwrites it. After the
// erasure none of the deleted markers may be left in the raw image, every free cluster reads
// zero, nothing of the run ('.tmnv_' names) is left in the root and the live file is as it was.
class DeletedDataProof {
 public:
  // Plants a live file of 1 MiB and `files` deleted files of `bytes` each in the root.
  DeletedDataProof(LoopVolume& volume, int files, int64_t bytes);
  // Plants the live file, then deleted files of `bytes` each until the volume takes no more
  // (as root: the blocks kept for root included), so that every block a write can reach held
  // a marker before the erasure.
  struct UntilFull {
    int64_t bytes = 4 << 20;
  };
  DeletedDataProof(LoopVolume& volume, UntilFull fill);

  // Occurrences of the deleted markers in the raw image now: a proof is only worth something
  // when they are there before the erasure.
  int64_t DeletedInImage() const;

  // Checks everything after an erasure that wrote zeros (gtest expectations) and leaves the
  // volume unmounted.
  void ExpectErased();

  // The occurrences of the live marker in the image when planted.
  int64_t LiveInImage() const { return live_in_image_; }
  const std::string& LiveContent() const { return live_content_; }

 private:
  // Writes the live file, the deleted files `write(i)` makes until it answers false, and
  // deletes them.
  void Plant(const std::function<bool(int, const std::string&)>& write);

  LoopVolume& volume_;
  std::string deleted_;
  std::string live_;
  std::string live_content_;
  int64_t live_in_image_ = 0;
};

// Unmounts the volume and lists its free clusters that hold a byte other than zero. An ext4
// extent block is left out: a fill file that took many pieces of free space had one, which is
// free again and holds that file's map, nothing older. Raises std::runtime_error when the
// volume shows no free cluster at all.
std::vector<int64_t> UnmountAndListDirtyFreeClusters(LoopVolume& volume);

}  // namespace tmnv::testing
