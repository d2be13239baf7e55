#include "support/deleted_data_proof.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tmnv::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr int64_t kLiveBytes = 1 << 20;

}  // namespace

DeletedDataProof::DeletedDataProof(LoopVolume& volume, int files, int64_t bytes)
    : volume_(volume), deleted_(NewMarker("GONE")), live_(NewMarker("LIVE")) {
  WriteMarkedFile(volume_.HostPath("live.bin"), live_, kLiveBytes);
  auto name = [&](int i) { return volume_.HostPath("deleted" + std::to_string(i) + ".bin"); };
  for (int i = 0; i < files; ++i) WriteMarkedFile(name(i), deleted_, bytes);
  ::sync();
  for (int i = 0; i < files; ++i) {
    if (::unlink(name(i).c_str()) != 0) throw std::runtime_error("cannot delete " + name(i));
  }
  ::sync();
  live_content_ = ReadAll(volume_.HostPath("live.bin"));
  live_in_image_ = CountOccurrences(volume_.ImagePath(), live_);
  if (live_in_image_ != kLiveBytes / 4096) {
    throw std::runtime_error("the live file is not in the image as written");
  }
}

int64_t DeletedDataProof::DeletedInImage() const {
  return CountOccurrences(volume_.ImagePath(), deleted_);
}

void DeletedDataProof::ExpectErased() {
  if (DIR* dir = ::opendir(volume_.MountPoint().c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      EXPECT_EQ(std::string(entry->d_name).find(".tmnv_"), std::string::npos) << entry->d_name;
    }
    ::closedir(dir);
  }
  EXPECT_TRUE(ReadAll(volume_.HostPath("live.bin")) == live_content_) << "the live file changed";

  EXPECT_EQ(UnmountAndListDirtyFreeClusters(volume_), std::vector<int64_t>{});
  EXPECT_EQ(DeletedInImage(), 0);
  EXPECT_EQ(CountOccurrences(volume_.ImagePath(), live_), live_in_image_);
}

std::vector<int64_t> UnmountAndListDirtyFreeClusters(LoopVolume& volume) {
  // NTFS tells its free clusters through the mount, ext4 from the unmounted image.
  const bool ntfs = volume.Kind() == VolumeKind::kNtfs;
  std::vector<LoopVolume::Extent> free;
  if (ntfs) free = volume.FreeExtents();
  volume.Unmount();
  if (!ntfs) free = volume.FreeExtents();
  if (free.empty()) throw std::runtime_error("the volume shows no free cluster");
  std::vector<int64_t> dirty;
  for (int64_t cluster : NonZeroClusters(volume.ImagePath(), free, volume.ClusterSize())) {
    const std::string bytes = ReadCluster(volume.ImagePath(), cluster, volume.ClusterSize());
    const bool extent_block = !ntfs && bytes.compare(0, 2, "\x0A\xF3") == 0;
    if (!extent_block) dirty.push_back(cluster);
  }
  return dirty;
}

}  // namespace tmnv::testing
