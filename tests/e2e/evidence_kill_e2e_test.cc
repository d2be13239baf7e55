// The built program killed (SIGKILL, which no cleanup survives) while it writes its evidence,
// and the run after it: nothing hidden of the killed write may stay in the killed run's folder.
// The kill is aimed with strace at the call that gives the record file its name. The stick is
// ext4 or NTFS through ntfs-3g. Needs root and loop devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/record_fixture.h"
#include "support/run_program.h"
#include "support/signed_records.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LoopVolume;
using testing::Names;
using ::testing::Not;
using testing::VolumeKind;

constexpr char kStrace[] = "/usr/bin/strace";

// The hidden temporary files ("." + name + "." + digits + ".tmp") in a folder.
std::vector<std::string> HiddenTemporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : Names(folder.string())) {
    if (name.size() > 5 && name.front() == '.' && name.substr(name.size() - 4) == ".tmp") {
      found.push_back(name);
    }
  }
  return found;
}

class EvidenceKill : public ::testing::TestWithParam<VolumeKind> {};

// A run killed as the record's file is named, then a full dry run on the same stick: the killed
// run's folder keeps its log and nothing hidden. Where the stick makes unnamed files (ext4),
// the kill itself leaves nothing named; where it does not (ntfs-3g), the next run removes the
// temporary file and says so.
TEST_P(EvidenceKill, TemporaryEvidenceOfAKilledWriteDoesNotStay) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "no strace on this machine";
  TMNV_REQUIRE_LOOP_VOLUME(GetParam());
  const std::unique_ptr<LoopVolume> stick =
      LoopVolume::Create({.kind = GetParam(), .size_mib = 32});
  const fs::path e = stick->MountPoint();
  testing::TempFolder c;
  testing::TempFolder work;
  fs::create_directories(e / "Evidence");
  testing::WriteAll((fs::path(c.Path()) / "Order" / "reset-job.json").string(),
                    nlohmann::ordered_json{{"version", 1},
                                           {"jobId", "KILL-1"},
                                           {"computerName", "PC-KILL"},
                                           {"eraseMethod", 0},
                                           {"keepFiles", true},
                                           {"target", {{"volumePath", "E:\\Evidence"}}},
                                           {"recordTemplate", testing::RecordTemplateFixture()},
                                           {"recordKey", testing::NewRecordKey()}}
                        .dump());
  const std::vector<std::string> environment = {"TMNV_DRIVES=C=" + c.Path() + ";E=" + e.string()};
  const std::vector<std::string> args = {"--folder", "C:\\Order", "--volume", "C:\\", "--dry-run"};

  // The record is the first file a dry run names (the log is made under its own name).
  std::vector<std::string> traced = {
      "-f",       "-qq",
      "-o",       "/dev/null",
      "-e",       "trace=renameat,renameat2,linkat",
      "-e",       "inject=renameat,renameat2,linkat:signal=KILL:when=1",
      TMNV_BINARY};
  traced.insert(traced.end(), args.begin(), args.end());
  const testing_support::ProgramOutput killed = testing_support::RunProgram(
      kStrace, traced, environment, work.Path(), {.timeout_ms = 120'000});
  const fs::path logs = e / "Evidence" / "TMNV-Logs";
  const std::vector<std::string> runs = Names(logs.string());
  ASSERT_EQ(runs.size(), 1u) << killed.out << killed.err;
  const fs::path killed_run = logs / runs[0];
  // Killed in the record's write: the log is there, the result never came.
  ASSERT_TRUE(fs::exists(killed_run / "reset.log")) << killed.err;
  ASSERT_FALSE(fs::exists(killed_run / "reset-result.json")) << killed.out;
  const bool unnamed = GetParam() == VolumeKind::kExt4;
  if (unnamed) {
    EXPECT_THAT(HiddenTemporaries(killed_run), IsEmpty());
  }

  const testing_support::ProgramOutput next = testing_support::RunProgram(
      TMNV_BINARY, args, environment, work.Path(), {.timeout_ms = 120'000});
  EXPECT_EQ(next.exit_code, 0);

  EXPECT_THAT(HiddenTemporaries(killed_run), IsEmpty()) << next.out;
  EXPECT_THAT(Names(killed_run.string()), Contains("reset.log"));
  if (unnamed) {
    EXPECT_THAT(next.out, Not(HasSubstr("temporary file of an interrupted run")));
  } else {
    EXPECT_THAT(next.out, HasSubstr("removed: a temporary file of an interrupted run's evidence"));
  }
  for (const std::string& run : Names(logs.string())) {
    EXPECT_THAT(HiddenTemporaries(logs / run), IsEmpty()) << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Sticks, EvidenceKill,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const ::testing::TestParamInfo<VolumeKind>& info) {
                           return info.param == VolumeKind::kNtfs ? "Ntfs" : "Ext4";
                         });

}  // namespace
}  // namespace tmnv
