#include <gtest/gtest.h>


#include "erasure_engine/free_space_wiper.h"
#include "module_log/module_log.h"
#include "platform/platform.h"
#include "platform/volumes.h"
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

}  // namespace
}  // namespace tmnv::testing
