#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "erasure_engine/free_space_wiper.h"
#include "module_log/module_log.h"
#include "platform/platform.h"
#include "platform/volumes.h"
#include "support/loop_volume.h"

namespace tmnv::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// The volume as the erasure step describes it to the engine.
Eal::RegionProperty RegionOf(const std::string& root) {
  platform::Volumes& volumes = platform::VolumeIo();
  const platform::VolumeSpace space = volumes.GetDiskFreeSpaceEx(root);
  Eal::RegionProperty region;
  region.DeviceName = root;
  region.FileSystemName = volumes.FileSystemName(root);
  region.TotalBytes = space.total_bytes;
  region.AvailableBytes = space.available_bytes;
  return region;
}

class FreeSpaceWipeOnAVolume : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam());
    volume_ = LoopVolume::Create({.kind = GetParam(), .size_mib = 96, .drive = 'W'});
    Internals::SetLog(&log_);
  }
  void TearDown() override { Internals::SetLog(nullptr); }

  ModuleLog log_;
  std::unique_ptr<LoopVolume> volume_;
};

// Deleted data is gone from the raw image after the run, live data is untouched, and nothing
// of the run is left on the volume.
TEST_P(FreeSpaceWipeOnAVolume, DeletedDataIsGoneAndLiveDataStays) {
  const std::string gone = NewMarker("FREE");
  const std::string live = NewMarker("LIVE");
  WriteMarkedFile(volume_->HostPath("live.bin"), live, 1 << 20);
  PlantDeletedFiles(*volume_, gone, 6, 6 << 20);
  const std::string live_content = ReadAll(volume_->HostPath("live.bin"));
  const int64_t live_before = CountOccurrences(volume_->ImagePath(), live);
  // The proof can fail: what was deleted is still in the image now.
  ASSERT_GT(CountOccurrences(volume_->ImagePath(), gone), 1000);
  ASSERT_EQ(live_before, 256);

  FreeSpaceWipeOptions options;  // the free-cluster phase
  if (GetParam() == VolumeKind::kExt4) {
    // On ext4 the other two phases do not apply and finish at once.
    options.OverwriteClusterTips = true;
    options.OverwriteFileSystemRecords = true;
  }
  std::vector<EraseProgressData> events;
  FreeSpaceWiper wiper;
  const Eal::RegionProperty region = RegionOf("W:\\");
  ASSERT_EQ(region.FileSystemName, GetParam() == VolumeKind::kNtfs ? "NTFS" : "ext4");
  ASSERT_TRUE(
      wiper.WipeFreeSpace(region, EraseMethod::Zeros, &options, [&](const EraseProgressData& e) {
        events.push_back(e);
        return true;
      }));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().ProcessStep, EraseProgressData::ProcessingStep::Finished);
  EXPECT_EQ(events.back().Phase, EraseProgressData::FreeSpacePhase::None);
  EXPECT_GE(events.back().BytesWritten, region.AvailableBytes - (1 << 20));

  for (const std::string& name : Names(volume_->MountPoint())) {
    EXPECT_EQ(name.find(".tmnv_"), std::string::npos) << name;
  }
  EXPECT_TRUE(ReadAll(volume_->HostPath("live.bin")) == live_content);

  // Every free cluster reads zero.
  EXPECT_EQ(UnmountAndListDirtyFreeClusters(*volume_), std::vector<int64_t>{});
  EXPECT_EQ(CountOccurrences(volume_->ImagePath(), gone), 0);
  EXPECT_EQ(CountOccurrences(volume_->ImagePath(), live), live_before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FreeSpaceWipeOnAVolume,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs";
                         });

}  // namespace
}  // namespace tmnv::testing
