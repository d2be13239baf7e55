#include <dirent.h>
#include <sys/statvfs.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "module_log/module_log.h"
#include "reset_module/reset_result.h"
#include "reset_module/reset_run.h"
#include "support/loop_volume.h"

namespace tmnv::testing {
namespace {

std::vector<std::string> FillFilesLeft(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.find(".tmnv_") != std::string::npos) names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

bool HasLine(const ModuleLog& log, const std::string& text) {
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The erasure step on a real volume, with the real engine and the Linux volumes: what the step
// reads from the volume and what file-level TRIM does there.
class ErasureStepOnAVolume : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam());
    volume_ = LoopVolume::Create({.kind = GetParam(), .size_mib = 64, .drive = 'S'});
    Internals::SetLog(&log_);
  }
  void TearDown() override { Internals::SetLog(nullptr); }

  ResetResult Erase(bool ssd) {
    ResetJob order;
    order.EraseMethod = 0;  // Zeros
    order.IsSsd = ssd;
    ResetRun run("S:\\", log_, false);
    ResetResult result;
    run.EraseFreeSpace("S:\\", order, result);
    return result;
  }

  bool Ntfs() const { return GetParam() == VolumeKind::kNtfs; }

  ModuleLog log_;
  std::unique_ptr<LoopVolume> volume_;
};

TEST_P(ErasureStepOnAVolume, SsdOrderTrimsTheFillFilesWhereTheStorageTakesIt) {
  TMNV_REQUIRE_DISCARDS(*volume_);
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &figures), 0);

  const ResetResult result = Erase(/*ssd=*/true);

  EXPECT_EQ(result.FileSystem, Ntfs() ? "NTFS" : "ext4");
  EXPECT_EQ(result.Method, "Zeros");
  EXPECT_EQ(result.VolumeSizeBytes, static_cast<int64_t>(figures.f_blocks * figures.f_frsize));
  // No registry: delete notification counts as on.
  EXPECT_EQ(result.DeleteNotificationOn, true);
  EXPECT_TRUE(HasLine(log_, "INFO  TRIM of the overwritten free space ("));
  if (Ntfs()) {
    // ntfs-3g cannot punch holes: the storage "does not take" file-level TRIM.
    EXPECT_EQ(result.FileLevelTrimBytes, std::nullopt);
    EXPECT_TRUE(HasLine(log_, "INFO  The storage does not take file-level TRIM (error 50)"));
    EXPECT_FALSE(HasLine(log_, "bytes trimmed with file-level TRIM"));
  } else {
    // Every fill file was handed back whole: the last pass filled the free space with them,
    // the blocks ext4 keeps for root (the run is root's) and those it holds back included, and
    // what TRIM was sent for is exactly what they held.
    EXPECT_GE(result.FreeSpaceBytes,
              static_cast<int64_t>(figures.f_bfree * figures.f_frsize) - (64 << 10));
    ASSERT_TRUE(result.FileLevelTrimBytes.has_value());
    EXPECT_EQ(*result.FileLevelTrimBytes, result.FreeSpaceBytes);
    EXPECT_TRUE(HasLine(log_, "INFO  " + std::to_string(*result.FileLevelTrimBytes) +
                                  " bytes trimmed with file-level TRIM"));
    EXPECT_EQ(result.Status, ResetStatus::Completed);
    EXPECT_TRUE(result.Errors.empty());
  }
  for (const std::string& text : result.Errors) EXPECT_EQ(text.find("TRIM"), std::string::npos);
  EXPECT_TRUE(FillFilesLeft(volume_->MountPoint()).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ErasureStepOnAVolume,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs";
                         });

}  // namespace
}  // namespace tmnv::testing
