#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "erasure_engine/free_space_wiper.h"
#include "erasure_engine/leftover_sweep.h"
#include "module_log/module_log.h"
#include "platform/platform.h"
#include "platform/volumes.h"
#include "support/host_files.h"
#include "support/loop_volume.h"

namespace tmnv::testing {
namespace {

// Another user renames every fill file it sees out of the volume's root into a folder of its
// own while the free-cluster phase fills the volume. The phase cannot delete a file it no
// longer finds at its name: it must neither pass as done nor leave the volume full. The moved
// file is cut to nothing, and the phase fails naming it.
class FillFileMovedAway : public ::testing::TestWithParam<VolumeKind> {};

TEST_P(FillFileMovedAway, GivesItsClustersBackAndFailsThePhase) {
  TMNV_REQUIRE_LOOP_VOLUME(GetParam());
  const auto volume = LoopVolume::Create({.kind = GetParam(), .size_mib = 32, .drive = 'W'});
  const std::string aside = volume->HostPath("aside");
  ASSERT_EQ(::mkdir(aside.c_str(), 0777), 0);
  struct statvfs before {};
  ASSERT_EQ(::statvfs(volume->MountPoint().c_str(), &before), 0);

  std::atomic<bool> done{false};
  std::atomic<int> moved{0};
  std::thread racer([&] {
    while (!done) {
      for (const std::string& name : Names(volume->MountPoint())) {
        if (!LeftoverSweep::IsFillFileName(name)) continue;
        if (::rename(volume->HostPath(name).c_str(), (aside + "/" + name).c_str()) == 0) ++moved;
      }
      ::usleep(200);
    }
  });

  ModuleLog log;
  Internals::SetLog(&log);
  FreeSpaceWipeOptions options;  // the free-cluster phase alone
  std::vector<EraseProgressData> errors;
  FreeSpaceWiper wiper;
  const bool wiped = wiper.WipeFreeSpace(Eal::RegionProperty::Describe("W:\\"),
                                         EraseMethod::Zeros, &options,
                                         [&](const EraseProgressData& e) {
                                           if (e.IsError) errors.push_back(e);
                                           return true;
                                         });
  Internals::SetLog(nullptr);
  done = true;
  racer.join();

  ASSERT_GT(moved.load(), 0);
  EXPECT_FALSE(wiped);
  int named = 0;
  for (const EraseProgressData& e : errors) {
    named += e.Win32Error == 1920 && e.ItemName.find(".tmnv_") != std::string::npos;
  }
  EXPECT_GE(named, 1);
  // What the moved files filled is free again.
  for (const std::string& name : Names(aside)) {
    struct stat st {};
    ASSERT_EQ(::stat((aside + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << name;
    EXPECT_EQ(st.st_blocks, 0) << name;
  }
  ::sync();
  struct statvfs after {};
  ASSERT_EQ(::statvfs(volume->MountPoint().c_str(), &after), 0);
  EXPECT_GE(static_cast<int64_t>(after.f_bfree) * static_cast<int64_t>(after.f_frsize),
            static_cast<int64_t>(before.f_bfree) * static_cast<int64_t>(before.f_frsize) -
                (1 << 20));

  // Put back at the names the phase made them under, they are the run's own again: deleted,
  // they let go of the volume, so that it can be unmounted.
  for (const std::string& name : Names(aside)) {
    ASSERT_EQ(::rename((aside + "/" + name).c_str(), volume->HostPath(name).c_str()), 0);
    platform::VolumeIo().DeleteFile("W:\\" + name);
  }
  EXPECT_TRUE(Names(aside).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FillFileMovedAway,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs";
                         });

}  // namespace
}  // namespace tmnv::testing
