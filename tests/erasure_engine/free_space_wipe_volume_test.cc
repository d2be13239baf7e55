#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "erasure_engine/free_space_wiper.h"
#include "module_log/module_log.h"
#include "platform/platform.h"
#include "platform/volumes.h"
#include "support/aged_volume.h"
#include "support/deleted_data_proof.h"
#include "support/loop_volume.h"

namespace tmnv::testing {
namespace {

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
  DeletedDataProof proof(*volume_, 6, 6 << 20);
  // The proof can fail: what was deleted is still in the image now.
  ASSERT_GT(proof.DeletedInImage(), 1000);

  FreeSpaceWipeOptions options;  // the free-cluster phase
  if (GetParam() == VolumeKind::kExt4) {
    // On ext4 the other two phases do not apply and finish at once.
    options.OverwriteClusterTips = true;
    options.OverwriteFileSystemRecords = true;
  }
  std::vector<EraseProgressData> events;
  FreeSpaceWiper wiper;
  const Eal::RegionProperty region = Eal::RegionProperty::Describe("W:\\");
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

  proof.ExpectErased();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FreeSpaceWipeOnAVolume,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs";
                         });

// NTFS volumes aged as years of use leave them, where ntfs-3g answers "full" while thousands of
// short free runs are left: thousands of small files written and every other one deleted, and
// a volume nearly full of kept files with holes of one or two clusters between them (the whole
// pass then fits in one fill file). Every pass of the method still reaches every free cluster,
// so nothing deleted is left in the raw image, the kept files are as they were, and each pass
// says in the log that it found the volume full.
class FreeSpaceWipeOnAnAgedVolume : public ::testing::TestWithParam<AgedShape> {};

TEST_P(FreeSpaceWipeOnAnAgedVolume, ReachesEveryFreeClusterInEveryPass) {
  const AgedShape& c = GetParam();
  const auto method = static_cast<EraseMethod>(c.erase_method);
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const auto volume =
      LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = c.size_mib, .drive = 'W'});
  const AgedVolume aged = AgeVolume(*volume, c);
  // The proof can fail: what was deleted is in the image now.
  ASSERT_GT(aged.deleted_in_image, 100000);
  ASSERT_GT(aged.live_files.size(), 1000u);
  ModuleLog log;
  Internals::SetLog(&log);

  FreeSpaceWipeOptions options;  // the free-cluster phase
  int64_t free_at_full = -1;
  options.LastPassFilled = [&](const std::vector<std::string>&) {
    free_at_full = platform::VolumeIo().GetDiskFreeSpaceEx("W:\\").free_bytes;
  };
  FreeSpaceWiper wiper;
  const bool done =
      wiper.WipeFreeSpace(Eal::RegionProperty::Describe("W:\\"), method, &options, nullptr);
  Internals::SetLog(nullptr);
  volume->Unmount();
  const int64_t deleted_after = CountOccurrences(volume->ImagePath(), aged.deleted_marker);
  std::cout << c.name << ": " << wiper.FreeSpaceBytes << " bytes written, " << free_at_full
            << " bytes free at full, deleted markers " << aged.deleted_in_image << " before, "
            << deleted_after << " after\n";
  EXPECT_TRUE(done);
  EXPECT_GE(free_at_full, 0);
  EXPECT_LE(free_at_full, 16 * volume->ClusterSize());
  EXPECT_EQ(deleted_after, 0);
  // Every copy of the kept files' bytes is still in the image (ntfs-3g may leave one more where
  // it moved data of its own), and each kept file reads as it was written.
  EXPECT_GE(CountOccurrences(volume->ImagePath(), aged.live_marker), aged.live_in_image);
  volume->Mount();
  EXPECT_EQ(FirstKeptFileChanged(*volume, aged), "");
  const size_t passes = EraseMethodFactory::CreateFillMethods(method, std::nullopt).size();
  const std::vector<std::string> lines = log.Lines();
  for (size_t pass = 1; pass <= passes; ++pass) {
    const std::string full = " bytes in pass " + std::to_string(pass);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("INFO  Volume W:\\ is full after ") != std::string::npos &&
             l.ends_with(full);
    })) << "pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FreeSpaceWipeOnAnAgedVolume, ::testing::ValuesIn(kAgedShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::testing
