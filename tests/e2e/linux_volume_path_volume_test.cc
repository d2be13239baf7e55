/*
 * Runs the built program against a loop volume given only by the path it is mounted on, with an
 * empty environment, so no TMNV_DRIVES mapping names a drive. Each test gets a fresh 64 MiB volume
 * from SetUp, and Run writes a new order before every call. The tests then read the result JSON
 * and log from the fallback run folder, or from the program's output when nothing may be written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "support/deleted_data_proof.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

// Returns "<missing>" for an absent member and "null" for a JSON null, so a failed EXPECT shows
// which case it was instead of dereferencing a null pointer.
std::string Member(const json::JsonValue& result, const char* name) {
  const json::JsonValue* value = result.Find(name);
  if (value == nullptr) return "<missing>";
  return value->IsNull() ? std::string("null") : value->text;
}

// The folder a volume is mounted on, given as the volume without any drive mapping, is erased
// as the drive mapped to it would be, and the evidence goes to the fallback folder below it,
// its names joined with "/". A folder below the mount is no volume: nothing is erased, and the
// line says what to give.
class LinuxVolumePath : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam());
    volume_ = LoopVolume::Create({.kind = GetParam(), .size_mib = 64});
  }

  // Each run deletes the order it read.
  testing_support::ProgramOutput Run(const std::string& volume) {
    // The order is written again before each run, since the previous run deleted it; the volume
    // string is passed exactly as given.
    WriteAll(orders_ / "reset-job.json",
             R"({"version": 1, "jobId": "L-1", "computerName": "LNX", "eraseMethod": 0})");
    return testing_support::RunProgram(TMNV_BINARY, {"--folder", orders_.Path(), "--volume", volume},
                                       {}, work_.Path());
  }

  std::unique_ptr<LoopVolume> volume_;
  TempFolder orders_;
  TempFolder work_;
};

TEST_P(LinuxVolumePath, TheMountFolderIsErasedLikeItsDrive) {
  DeletedDataProof proof(*volume_, 5, 6 << 20);
  // The deleted data must first be found in the image, so that ExpectErased after the runs proves
  // an erasure rather than an empty image.
  ASSERT_GT(proof.DeletedInImage(), 5000);
  const std::string fallback = volume_->MountPoint() + "/Recovery/OEM/TmNorvane-Nachweis";
  // With and without the trailing slash: each run leaves its own run folder.
  const std::vector<std::string> given = {volume_->MountPoint(), volume_->MountPoint() + "/"};
  // insert(...).second is true only for a name not seen before, so runs keeps just the folder this
  // run added; on the second pass the first run's folder is already in earlier.
  std::set<std::string> earlier;
  for (size_t i = 0; i < given.size(); ++i) {
    SCOPED_TRACE(given[i]);
    const testing_support::ProgramOutput run = Run(given[i]);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::vector<std::string> runs;
    for (const std::string& name : Names(fallback + "/TMNV-Logs")) {
      if (earlier.insert(name).second) runs.push_back(name);
    }
    ASSERT_EQ(runs.size(), 1u) << run.out;
    const std::string run_folder = fallback + "/TMNV-Logs/" + runs[0];
    const std::string result_text = ReadAll(run_folder + "/reset-result.json");
    const json::JsonValue result = json::Parse(result_text);
    EXPECT_EQ(Member(result, "status"), "Completed") << result_text << "\n" << run.out;
    // The result echoes the volume exactly as given, trailing slash or not.
    EXPECT_EQ(Member(result, "volume"), given[i]);
    EXPECT_EQ(Member(result, "runFolder"), run_folder);
    EXPECT_EQ(Member(result, "targetKind"), "Fallback");
    EXPECT_EQ(Member(result, "fileSystem"),
              GetParam() == VolumeKind::kNtfs ? "NTFS" : "ext4");
    // The log names the mount with a trailing "/" in both cases.
    EXPECT_NE(run.out.find("INFO  Overwriting the free space of " + volume_->MountPoint() + "/ ("),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("INFO  Evidence: " + run_folder +
                           " (fallback: the order names no USB folder or share)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(ReadAll(run_folder + "/reset.log").find("Done: Completed"), std::string::npos);
  }
  // Checked once, after both runs have overwritten the free space.
  proof.ExpectErased();
}

TEST_P(LinuxVolumePath, AFolderBelowTheMountIsNoVolume) {
  const std::string below = volume_->MountPoint() + "/Users";
  // A plain folder on the volume, not a mount point.
  ASSERT_EQ(::mkdir(below.c_str(), 0755), 0);
  const testing_support::ProgramOutput run = Run(below);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("ERROR The Windows volume " + below +
                         " cannot be opened; the free space is not overwritten (IOException: "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(below + " is not the folder a volume is mounted on: give the folder"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Done: VolumeNotAvailable, 0 bytes"), std::string::npos) << run.out;
  // No name beginning with ".tmnv_" remains in the root, showing that no fill was started.
  for (const std::string& name : Names(volume_->MountPoint())) {
    EXPECT_EQ(name.rfind(".tmnv_", 0), std::string::npos) << name;
  }
}

// Each test runs on ext4 and on NTFS.
INSTANTIATE_TEST_SUITE_P(Volumes, LinuxVolumePath,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return std::string(info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs");
                         });

}  // namespace
}  // namespace tmnv::testing
