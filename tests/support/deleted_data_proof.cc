#include "support/deleted_data_proof.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/host_files.h"

namespace tmnv::testing {
namespace {

constexpr int64_t kLiveBytes = 1 << 20;

// An ASCII text as NTFS stores names: UTF-16 little-endian.
std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace

DeletedDataProof::DeletedDataProof(LoopVolume& volume, int files, int64_t bytes)
    : volume_(volume), deleted_(NewMarker("GONE")), live_(NewMarker("LIVE")) {
  Plant([&](int i, const std::string& path) {
    if (i >= files) return false;
    WriteMarkedFile(path, deleted_, bytes);
    return true;
  });
}

DeletedDataProof::DeletedDataProof(LoopVolume& volume, UntilFull fill)
    : volume_(volume), deleted_(NewMarker("GONE")), live_(NewMarker("LIVE")) {
  Plant([&](int, const std::string& path) {
    try {
      WriteMarkedFile(path, deleted_, fill.bytes);
      return true;
    } catch (const std::runtime_error&) {
      return false;  // the volume is full; what this file took stays planted
    }
  });
}

void DeletedDataProof::Plant(const std::function<bool(int, const std::string&)>& write) {
  WriteMarkedFile(volume_.HostPath("live.bin"), live_, kLiveBytes);
  auto name = [&](int i) { return volume_.HostPath("deleted" + std::to_string(i) + ".bin"); };
  int files = 0;
  while (write(files, name(files))) ++files;
  if (::access(name(files).c_str(), F_OK) == 0) ++files;  // the one the full volume cut short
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
    // What the run itself leaves behind after its last overwrite, and holds no user data: on
    // ext4 the fill file's own extent block; on NTFS the index, attribute list and security
    // blocks of the record phase's folder, which is made and deleted after the free-cluster
    // phase. The marker count over the whole image stays the proof that nothing deleted is left.
    const bool extent_block = !ntfs && bytes.compare(0, 2, "\x0A\xF3") == 0;
    const bool own_index = ntfs && bytes.compare(0, 4, "INDX") == 0 &&
                           bytes.find(Utf16(".tmnv_")) != std::string::npos;
    const bool small_record_block =
        ntfs && std::count_if(bytes.begin(), bytes.end(), [](char c) { return c != 0; }) < 64;
    if (!extent_block && !own_index && !small_record_block) dirty.push_back(cluster);
  }
  return dirty;
}

}  // namespace tmnv::testing
