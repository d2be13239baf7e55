// Two real runs of the program on one volume: while one run fills the free space, a second one
// is refused and leaves everything as it is; once the first has ended, the volume is free
// again. Needs root and loop devices.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "erasure_engine/leftover_sweep.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/run_program.h"
#include "support/started_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The fill files a run keeps in the volume root.
std::vector<std::string> FillFiles(const LoopVolume& volume) {
  std::vector<std::string> found = Names(volume.MountPoint());
  std::erase_if(found,
                [](const std::string& name) { return !LeftoverSweep::IsFillFileName(name); });
  std::sort(found.begin(), found.end());
  return found;
}

// The lines of a program's output at `level` ("ERROR "), from the level on.
std::vector<std::string> LinesOf(const std::string& output, const std::string& level) {
  std::vector<std::string> lines;
  for (size_t begin = 0; begin < output.size();) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const size_t at = line.find(level); at != std::string::npos) {
      lines.push_back(line.substr(at));
    }
    begin = end + 1;
  }
  return lines;
}

struct LockCase {
  const char* name;
  VolumeKind kind;
};

// ctest lists the case by its name.
void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

class TwoRunsOnOneVolume : public ::testing::TestWithParam<LockCase> {
 protected:
  // An order in its own folder: the first run takes Gutmann (35 passes), long enough to be
  // met by a second run, which asks for Zeros.
  static void WriteOrder(const TempFolder& folder, const char* job, int erase_method) {
    std::ofstream(folder / "reset-job.json")
        << R"({"version": 1, "jobId": ")" << job << R"(", "computerName": "E2E", "eraseMethod": )"
        << erase_method
        << R"(, "isSsd": false, "keepFiles": true, "target": {"volumePath": "E:\\Evidence"}})";
  }
  std::vector<std::string> Args(const TempFolder& orders) const {
    return {"--folder", orders.Path(), "--volume", "W:\\"};
  }
  std::vector<std::string> Environment() const {
    return {"TMNV_DRIVES=W=" + volume_->MountPoint() + ";E=" + evidence_.Path()};
  }
  testing_support::ProgramOutput RunSecond() {
    const testing_support::ProgramOutput out = testing_support::RunProgram(
        TMNV_BINARY, Args(second_orders_), Environment(), work_.Path(), {.timeout_ms = 180'000});
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_code, 0) << out.out;
    return out;
  }
  std::vector<std::string> RunFolders() const { return Names(evidence_ / "Evidence/TMNV-Logs"); }

  std::unique_ptr<LoopVolume> volume_;
  TempFolder first_orders_;
  TempFolder second_orders_;
  TempFolder evidence_;
  TempFolder work_;
};

TEST_P(TwoRunsOnOneVolume, TheSecondIsRefusedUntilTheFirstHasEnded) {
  const LockCase& c = GetParam();
  TMNV_REQUIRE_LOOP_VOLUME(c.kind);
  volume_ = LoopVolume::Create({.kind = c.kind, .size_mib = 128});
  ASSERT_EQ(::mkdir((evidence_ / "Evidence").c_str(), 0755), 0);
  WriteOrder(first_orders_, "E2E-FIRST", 4);
  WriteOrder(second_orders_, "E2E-SECOND", 0);

  testing_support::StartedProgram first(TMNV_BINARY, Args(first_orders_), Environment(),
                                        work_.Path(), work_ / "first.txt");
  const auto deadline = Clock::now() + std::chrono::minutes(3);
  while (FillFiles(*volume_).empty() && Clock::now() < deadline && first.Running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopped where it is, so that its fill files stay as they are while the second run runs.
  first.Signal(SIGSTOP);
  ASSERT_TRUE(first.Running()) << ReadAll(work_ / "first.txt");
  const std::vector<std::string> filling = FillFiles(*volume_);
  ASSERT_FALSE(filling.empty()) << "the first run made no fill file";

  const testing_support::ProgramOutput refused = RunSecond();
  EXPECT_EQ(LinesOf(refused.out, "ERROR "),
            std::vector<std::string>{
                "ERROR Another reset module run is in progress on W:\\; nothing is done"})
      << refused.out;
  EXPECT_TRUE(LinesOf(refused.out, "WARN  ").empty()) << refused.out;
  EXPECT_EQ(RunFolders().size(), 1u) << "the second run made evidence";
  ASSERT_TRUE(first.Running()) << "the first run ended while the second one ran";
  EXPECT_EQ(FillFiles(*volume_), filling)
      << "the second run took the first one's fill files for leftovers";

  first.Signal(SIGCONT);
  first.Signal(SIGTERM);
  ASSERT_TRUE(first.WaitFor(60'000)) << "still running 60 s after the signal";
  EXPECT_EQ(first.ExitCode(), 0) << ReadAll(work_ / "first.txt");

  // The first run's end lets the volume go: the same second run now does its work.
  const testing_support::ProgramOutput after = RunSecond();
  EXPECT_TRUE(LinesOf(after.out, "ERROR ").empty()) << after.out;
  EXPECT_EQ(LinesOf(after.out, "INFO  Done: Completed").size(), 1u) << after.out;
  EXPECT_EQ(RunFolders().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoRunsOnOneVolume,
                         ::testing::Values(LockCase{"Ext4", VolumeKind::kExt4},
                                           LockCase{"Ntfs", VolumeKind::kNtfs}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::testing
