#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <vector>

#include "base/failure.h"
#include "platform/linux/linux_parts.h"
#include "platform/volumes.h"
#include "support/loop_volume.h"

namespace tmnv::platform {
namespace {

using testing::LoopVolume;
using testing::VolumeKind;

class LinuxVolumesOnAVolume : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam());
    volume_ = LoopVolume::Create({.kind = GetParam(), .size_mib = 64, .drive = 'V'});
  }

  Volumes& volumes_ = *linux_impl::LinuxVolumes();
  std::unique_ptr<LoopVolume> volume_;
};

TEST_P(LinuxVolumesOnAVolume, FiguresAndName) {
  const bool ntfs = GetParam() == VolumeKind::kNtfs;
  EXPECT_EQ(volumes_.FileSystemName("V:\\"), ntfs ? "NTFS" : "ext4");
  EXPECT_TRUE(volumes_.IsVolumeRoot("V:\\"));
  EXPECT_FALSE(volumes_.IsVolumeRoot("V:\\lost+found"));

  struct statvfs figures {};
  ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &figures), 0);
  const VolumeSpace space = volumes_.GetDiskFreeSpaceEx("V:\\");
  EXPECT_EQ(space.total_bytes, static_cast<int64_t>(figures.f_blocks * figures.f_frsize));
  EXPECT_EQ(space.available_bytes, static_cast<int64_t>(figures.f_bavail * figures.f_frsize));
  // No blocks are held back on the test volumes, so all free space is free for the caller.
  EXPECT_EQ(space.available_bytes, space.free_bytes);

  DiskGeometry geometry;
  uint32_t error = 0;
  ASSERT_TRUE(volumes_.GetDiskFreeSpace("V:\\", geometry, error));
  EXPECT_EQ(geometry.sectors_per_cluster * geometry.bytes_per_sector, 4096u);
  EXPECT_EQ(geometry.total_clusters, figures.f_blocks);
}

TEST_P(LinuxVolumesOnAVolume, AFullVolumeAnswersDiskFullAndTrimIsPunchingHoles) {
  std::unique_ptr<VolumeFile> file = volumes_.CreateFillFile("V:\\fill.tmp");
  std::vector<uint8_t> block(65536, 0xA5);
  int64_t written = 0;
  uint32_t code = 0;
  FailureKind kind = FailureKind::kOther;
  try {
    for (;;) {
      file->Write(block);
      written += static_cast<int64_t>(block.size());
    }
  } catch (const Failure& failure) {
    code = failure.Win32Code();
    kind = failure.Kind();
  }
  EXPECT_EQ(code, win32::kDiskFull);
  EXPECT_EQ(kind, FailureKind::kIo);
  EXPECT_GT(written, 32 << 20);
  file->Flush();
  file->Close();

  std::vector<uint8_t> input(24);
  input[4] = 1;                      // one range
  const uint64_t length = 16 << 20;  // the first 16 MiB
  for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<uint8_t>(length >> (8 * i));
  std::unique_ptr<VolumeFile> trim = volumes_.OpenExclusive("V:\\fill.tmp");
  struct stat before {};
  ASSERT_EQ(::stat(volume_->HostPath("fill.tmp").c_str(), &before), 0);
  const uint32_t answer = trim->FileLevelTrim(input);
  struct stat after {};
  ASSERT_EQ(::stat(volume_->HostPath("fill.tmp").c_str(), &after), 0);
  if (GetParam() == VolumeKind::kNtfs) {
    // ntfs-3g does not punch holes: the storage does not take file-level TRIM.
    EXPECT_EQ(answer, win32::kNotSupported);
  } else {
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_LE(after.st_blocks, before.st_blocks - (16 << 20) / 512);
  }
  trim.reset();
  volumes_.DeleteFile("V:\\fill.tmp");
  EXPECT_FALSE(volumes_.FileExists("V:\\fill.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinuxVolumesOnAVolume,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs";
                         });

}  // namespace
}  // namespace tmnv::platform
