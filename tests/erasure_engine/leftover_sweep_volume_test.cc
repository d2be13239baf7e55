#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "erasure_engine/leftover_sweep.h"
#include "module_log/module_log.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

const std::string kFill =
    ".tmnv_0123456789abcdef0123456789abcdef_fedcba9876543210fedcba9876543210.tmp";
const std::string kRecordFolder = ".tmnv_fsrecords_0123456789abcdef0123456789abcdef";
const std::string kRecordFile = ".tmnv_mft_fedcba9876543210fedcba9876543210_0.tmp";

// A fill file or record folder that another process holds (a run still at work) is passed
// over by the sweep, and removed by the first sweep after it was let go.
TEST(LeftoverSweepOnAVolume, WhatAnotherRunHoldsIsPassedOverUntilLetGo) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 32, .drive = 'T'});
  std::ofstream(volume->HostPath(kFill)) << "fill";
  ASSERT_EQ(::mkdir(volume->HostPath(kRecordFolder).c_str(), 0755), 0);
  std::ofstream(volume->HostPath(kRecordFolder + "/" + kRecordFile)) << "record";
  std::vector<int> holders;
  for (const std::string& name : {kFill, kRecordFolder}) {
    const int fd = ::open(volume->HostPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::flock(fd, LOCK_EX), 0) << name;
    holders.push_back(fd);
  }

  ModuleLog log;
  Internals::SetLog(&log);
  const LeftoverSweep::Outcome held = LeftoverSweep::Sweep("T:\\");
  EXPECT_EQ(held.Removed(), 0);
  EXPECT_EQ(held.not_removed, 0);
  EXPECT_EQ(::access(volume->HostPath(kFill).c_str(), F_OK), 0);
  EXPECT_EQ(::access(volume->HostPath(kRecordFolder + "/" + kRecordFile).c_str(), F_OK), 0);
  int passed_over = 0;
  for (const std::string& line : log.Lines()) {
    passed_over += line.find("DEBUG") != std::string::npos &&
                   line.find("is held by a run still at work; passed over") != std::string::npos;
  }
  EXPECT_EQ(passed_over, 2);

  for (const int fd : holders) ::close(fd);
  const LeftoverSweep::Outcome released = LeftoverSweep::Sweep("T:\\");
  Internals::SetLog(nullptr);
  EXPECT_EQ(released.fill_files, 1);
  EXPECT_EQ(released.record_folders, 1);
  EXPECT_EQ(released.record_files, 1);
  EXPECT_NE(::access(volume->HostPath(kFill).c_str(), F_OK), 0);
  EXPECT_NE(::access(volume->HostPath(kRecordFolder).c_str(), F_OK), 0);
}

// A record folder left in the root (by anyone who may make a folder there) is swapped for a
// link to a host folder as soon as the sweep deletes its first file: the files it goes on to
// delete are those of the folder it opened, never the host's files of the same names, and the
// link is not taken for the folder.
class LeftoverSweepRace : public ::testing::TestWithParam<VolumeKind> {};

TEST_P(LeftoverSweepRace, FolderSwappedForALinkLeadsNoDeletionOutside) {
  TMNV_REQUIRE_LOOP_VOLUME(GetParam());
  const auto volume = LoopVolume::Create({.kind = GetParam(), .size_mib = 32, .drive = 'T'});
  constexpr int kFiles = 300;
  const TempFolder host;
  std::vector<std::string> names;
  for (int i = 1; i <= kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.TNV", i);
    names.push_back(name);
  }
  const std::string folder = volume->HostPath(kRecordFolder);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(volume->HostPath("stash").c_str(), 0755), 0);
  for (const std::string& name : names) {
    WriteAll(folder + "/" + name, "x");
    WriteAll(host / name, "host");
  }

  // The racer: on the first deletion in the folder, the folder goes into stash/ and a link to
  // the host folder takes its name.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_DELETE), 0);
  std::atomic<bool> done{false};
  std::atomic<bool> swapped{false};
  std::thread racer([&] {
    pollfd wait{watch, POLLIN, 0};
    while (!done && ::poll(&wait, 1, 20) == 0) {
    }
    if (done) return;
    swapped = ::rename(folder.c_str(), volume->HostPath("stash/moved").c_str()) == 0 &&
              ::symlink(host.Path().c_str(), folder.c_str()) == 0;
  });

  ModuleLog log;
  Internals::SetLog(&log);
  const LeftoverSweep::Outcome outcome = LeftoverSweep::Sweep("T:\\");
  Internals::SetLog(nullptr);
  done = true;
  racer.join();
  ::close(watch);

  ASSERT_TRUE(swapped);
  for (const std::string& name : names) EXPECT_EQ(ReadAll(host / name), "host") << name;
  // Every file of the folder it opened is gone; the folder, moved away from its name, stays
  // (reported), and so does the link, which is not the sweep's.
  EXPECT_EQ(outcome.record_files, kFiles);
  EXPECT_EQ(outcome.record_folders, 0);
  EXPECT_EQ(outcome.not_removed, 1);
  EXPECT_TRUE(Names(volume->HostPath("stash/moved")).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeftoverSweepRace,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs";
                         });

}  // namespace
}  // namespace tmnv::testing
