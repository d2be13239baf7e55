#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "erasure_engine/leftover_sweep.h"
#include "json/json_value.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/run_program.h"
#include "support/started_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Entries of the volume root that only a run of the engine makes.
std::vector<std::string> EngineEntries(const LoopVolume& volume) {
  std::vector<std::string> found;
  for (const std::string& name : Names(volume.MountPoint())) {
    if (LeftoverSweep::IsFillFileName(name) || LeftoverSweep::IsRecordFolderName(name)) {
      found.push_back(name);
    }
  }
  return found;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A small real volume as drive W:, an order that asks for Zeros and puts its evidence on E:.
class InterruptedRun : public ::testing::Test {
 protected:
  void Make(VolumeKind kind, int64_t size_mib) {
    volume_ =
        LoopVolume::Create({.kind = kind, .size_mib = size_mib, .ntfs_windows_streams = true});
    ASSERT_EQ(::mkdir((evidence_ / "Evidence").c_str(), 0755), 0);
  }

  // Zeros, or Gutmann (35 passes) for a fill that lasts long enough to be interrupted.
  void WriteOrder(int erase_method = 0) {
    std::ofstream(orders_ / "reset-job.json")
        << R"({"version": 1, "jobId": "E2E-STOP", "computerName": "E2E", "eraseMethod": )"
        << erase_method
        << R"(, "isSsd": false, "keepFiles": true, "target": {"volumePath": "E:\\Evidence"}})";
  }

  std::vector<std::string> Args(bool dry_run = false) const {
    std::vector<std::string> args = {"--folder", orders_.Path(), "--volume", "W:\\"};
    if (dry_run) args.push_back("--dry-run");
    return args;
  }
  std::vector<std::string> Environment() const {
    return {"TMNV_DRIVES=W=" + volume_->MountPoint() + ";E=" + evidence_.Path()};
  }

  // The run folders the runs made, oldest first (their names begin with the time).
  std::vector<std::string> RunFolders() const {
    const std::string logs = evidence_ / "Evidence/TMNV-Logs";
    std::vector<std::string> runs = Names(logs);
    std::sort(runs.begin(), runs.end());
    for (std::string& run : runs) run = logs + "/" + run;
    return runs;
  }

  std::unique_ptr<LoopVolume> volume_;
  TempFolder orders_;
  TempFolder evidence_;
  TempFolder work_;
};

struct StopCase {
  const char* name;
  VolumeKind kind;
  int signal_number;
  const char* signal_name;
  bool second_signal;  // another SIGTERM while the run cleans up
};

// ctest lists the case by its name.
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopSignal : public InterruptedRun, public ::testing::WithParamInterface<StopCase> {};

// A stop signal in the middle of the fill: the fill file being written is given up within
// seconds, every fill file goes, and the run still writes its evidence, which says why it
// ended early.
TEST_P(StopSignal, EndsTheRunWithItsEvidenceAndNothingLeft) {
  const StopCase& c = GetParam();
  TMNV_REQUIRE_LOOP_VOLUME(c.kind);
  Make(c.kind, 256);
  WriteOrder(4);

  testing_support::StartedProgram program(TMNV_BINARY, Args(), Environment(), work_.Path(),
                                          work_ / "output.txt");
  // Wait until the fill writes its first file, then a moment longer, so that the signal lands
  // somewhere in the passes of the fill.
  const auto deadline = Clock::now() + std::chrono::minutes(3);
  while (EngineEntries(*volume_).empty() && Clock::now() < deadline && program.Running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(program.Running()) << ReadAll(work_ / "output.txt");
  ASSERT_FALSE(EngineEntries(*volume_).empty()) << "no fill file was made";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(program.Running()) << "the fill ended before the signal";

  const auto signalled = Clock::now();
  program.Signal(c.signal_number);
  if (c.second_signal) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    program.Signal(SIGTERM);
  }
  const bool ended = program.WaitFor(60'000);
  const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
  ASSERT_TRUE(ended) << "still running 60 s after the signal";
  std::cout << "[ stop     ] " << c.name << ": ended " << seconds << " s after the signal\n";
  const std::string output = ReadAll(work_ / "output.txt");
  EXPECT_EQ(program.EndSignal(), 0) << output;
  EXPECT_EQ(program.ExitCode(), 0) << output;
  EXPECT_LT(seconds, 20.0) << output;

  EXPECT_TRUE(EngineEntries(*volume_).empty()) << output;

  const std::vector<std::string> runs = RunFolders();
  ASSERT_EQ(runs.size(), 1u) << output;
  const std::string text = ReadAll(runs[0] + "/reset-result.json");
  const json::JsonValue result = json::Parse(text);
  ASSERT_NE(result.Find("status"), nullptr) << text;
  EXPECT_EQ(result.Find("status")->text, "CompletedWithErrors") << text;
  const std::string stopped = std::string("The run was stopped by signal ") + c.signal_name;
  bool named = false;
  for (const json::JsonValue& error : result.Find("errors")->items) named |= error.text == stopped;
  EXPECT_TRUE(named) << text;
  const std::string log = ReadAll(runs[0] + "/reset.log");
  EXPECT_NE(
      log.find(std::string("WARN  ") + c.signal_name + " received: the erasure is asked to stop"),
      std::string::npos)
      << log;
  // The fill wrote for a second before the signal: those bytes count, in the result and in
  // the "Done" line.
  const std::string written = result.Find("freeSpaceBytes")->text;
  std::cout << "[ stop     ] " << c.name << ": " << written << " bytes written before the stop\n";
  EXPECT_GT(std::stoll(written), 0) << text;
  EXPECT_NE(log.find("INFO  Done: CompletedWithErrors, " + written + " bytes of free space"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignal,
    ::testing::Values(StopCase{"Ext4Term", VolumeKind::kExt4, SIGTERM, "SIGTERM", false},
                      StopCase{"Ext4Int", VolumeKind::kExt4, SIGINT, "SIGINT", false},
                      StopCase{"Ext4TermTwice", VolumeKind::kExt4, SIGTERM, "SIGTERM", true},
                      StopCase{"NtfsTerm", VolumeKind::kNtfs, SIGTERM, "SIGTERM", false},
                      StopCase{"NtfsInt", VolumeKind::kNtfs, SIGINT, "SIGINT", false},
                      StopCase{"NtfsTermTwice", VolumeKind::kNtfs, SIGTERM, "SIGTERM", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A run killed while it fills leaves ext4's held-back clusters given up (the kernel keeps the
// knob's value for the mount only); the next run puts the volume's own value back.
TEST_F(InterruptedRun, HeldBackClustersAreBackAfterAKilledRunAndTheNextOne) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
  Make(VolumeKind::kExt4, 256);
  const int64_t own = volume_->ReservedClusters();
  ASSERT_GT(own, 0);
  WriteOrder(4);
  {
    testing_support::StartedProgram program(TMNV_BINARY, Args(), Environment(), work_.Path(),
                                            work_ / "output.txt");
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    while (EngineEntries(*volume_).empty() && Clock::now() < deadline && program.Running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(program.Running()) << ReadAll(work_ / "output.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(program.Running()) << "the fill ended before the kill";
    program.Signal(SIGKILL);
    ASSERT_TRUE(program.WaitFor(60'000));
  }
  const int64_t after_kill = volume_->ReservedClusters();
  EXPECT_EQ(after_kill, 0);

  WriteOrder();
  const testing_support::ProgramOutput run =
      testing_support::RunProgram(TMNV_BINARY, Args(), Environment(), work_.Path());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const int64_t after_run = volume_->ReservedClusters();
  std::cout << "[ knob     ] reserved_clusters " << own << ", after the kill " << after_kill
            << ", after the next run " << after_run << "\n";
  EXPECT_EQ(after_run, own);
  // Nothing the runs made is left in the root.
  for (const std::string& name : Names(volume_->MountPoint())) {
    EXPECT_NE(name.rfind(".tmnv_", 0), 0u) << name;
  }
  const std::vector<std::string> runs = RunFolders();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(ReadAll(runs[1] + "/reset-result.json").find("\"Completed\""), std::string::npos);
}

class Leftovers : public InterruptedRun, public ::testing::WithParamInterface<VolumeKind> {};

// What a run cut off by a power loss leaves in the root is removed by the next run, before it
// measures the free space; a dry run leaves it, and nothing that only looks like it is touched.
TEST_P(Leftovers, AreRemovedByTheNextRunAndNothingElse) {
  TMNV_REQUIRE_LOOP_VOLUME(GetParam());
  Make(GetParam(), 64);
  WriteOrder();
  const std::string guid1 = "0123456789abcdef0123456789abcdef";
  const std::string guid2 = "fedcba9876543210fedcba9876543210";
  const std::string fill = ".tmnv_" + guid1 + "_" + guid2 + ".tmp";
  const std::string fill_link = ".tmnv_" + guid2 + "_" + guid1 + ".tmp";
  const std::string records = ".tmnv_fsrecords_" + guid1;
  WriteMarkedFile(volume_->HostPath(fill), "leftover", 8 << 20);
  ASSERT_EQ(::mkdir(volume_->HostPath(records).c_str(), 0755), 0);
  for (int i = 0; i < 3; ++i) {
    std::ofstream(
        volume_->HostPath(records + "/.tmnv_mft_" + guid2 + "_" + std::to_string(i) + ".tmp"))
        << "record";
  }
  // Kept: look-alikes, the same names below the root, and what a link named like a fill file
  // leads to.
  const std::vector<std::string> kept = {".tmnv_short.tmp", "Data/" + fill, "Data/" + records,
                                         "Data/live.txt"};
  ASSERT_EQ(::mkdir(volume_->HostPath("Data").c_str(), 0755), 0);
  for (const std::string& name : kept) std::ofstream(volume_->HostPath(name)) << "keep";
  ASSERT_EQ(::symlink("Data/live.txt", volume_->HostPath(fill_link).c_str()), 0);

  // A dry run overwrites nothing and sweeps nothing.
  const testing_support::ProgramOutput dry =
      testing_support::RunProgram(TMNV_BINARY, Args(true), Environment(), work_.Path());
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_EQ(EngineEntries(*volume_).size(), 3u) << dry.out;

  const testing_support::ProgramOutput run =
      testing_support::RunProgram(TMNV_BINARY, Args(), Environment(), work_.Path());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  EXPECT_TRUE(EngineEntries(*volume_).empty()) << run.out;
  for (const std::string& name : kept) {
    EXPECT_EQ(ReadAll(volume_->HostPath(name)), "keep") << name;
  }
  EXPECT_FALSE(Exists(volume_->HostPath(fill_link)));
  const std::vector<std::string> runs = RunFolders();
  ASSERT_EQ(runs.size(), 2u) << run.out;
  const std::string log = ReadAll(runs[1] + "/reset.log");
  const size_t swept = log.find(
      "WARN  W:\\: 3 entries left by an interrupted run removed (2 fill files, 1 record folders "
      "with 3 files)");
  EXPECT_NE(swept, std::string::npos) << log;
  // Before the free space is measured and overwritten.
  EXPECT_LT(swept, log.find("INFO  Overwriting the free space of W:\\")) << log;
  const std::string text = ReadAll(runs[1] + "/reset-result.json");
  EXPECT_EQ(text.find("interrupted"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Volumes, Leftovers,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return std::string(info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs");
                         });

}  // namespace
}  // namespace tmnv::testing
