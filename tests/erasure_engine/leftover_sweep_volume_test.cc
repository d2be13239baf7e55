#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "erasure_engine/leftover_sweep.h"
#include "module_log/module_log.h"
#include "support/loop_volume.h"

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

}  // namespace
}  // namespace tmnv::testing
