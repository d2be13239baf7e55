#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "support/deleted_data_proof.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/run_evidence.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

constexpr uint32_t kNobody = 65534;

// The program run by a user without root's rights on a volume that user may write: ntfs-3g as
// the README mounts it lets every local user write, and an ext4 volume whose root that user
// may write. The user cannot read the device behind the NTFS volume (its boot sector tells
// that it is NTFS, its table where the free file records are), cannot give up the clusters
// ext4 holds back and cannot write the blocks ext4 keeps for root. A run that went ahead would
// leave deleted data behind; it must not start, must say what is missing, and must leave
// its evidence.
class UnprivilegedRun : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam());
    volume_ = LoopVolume::Create({.kind = GetParam(), .size_mib = 64});
  }

  std::unique_ptr<LoopVolume> volume_;
  TempFolder orders_;
  TempFolder evidence_;
  TempFolder work_;
};

TEST_P(UnprivilegedRun, NeverStartsTheErasureAndSaysWhatIsMissing) {
  const bool ntfs = GetParam() == VolumeKind::kNtfs;
  DeletedDataProof proof(*volume_, 5, 6 << 20);
  if (!ntfs) {
    ASSERT_EQ(::chmod(volume_->MountPoint().c_str(), 0777), 0);
  }
  volume_->Unmount();
  const int64_t before = proof.DeletedInImage();
  ASSERT_GT(before, 5000);  // the proof can fail
  volume_->Mount();
  ASSERT_EQ(::mkdir((evidence_ / "Evidence").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((evidence_ / "Evidence").c_str(), 0777), 0);
  std::ofstream(orders_ / "reset-job.json")
      << R"({"version": 1, "jobId": "NR-1", "computerName": "NR", "eraseMethod": 0, )"
      << R"("keepFiles": true, "target": {"volumePath": "E:\\Evidence"}})";

  const testing_support::ProgramOutput program = testing_support::RunProgram(
      TMNV_BINARY, {"--folder", orders_.Path(), "--volume", "W:\\"},
      {"TMNV_DRIVES=W=" + volume_->MountPoint() + ";E=" + evidence_.Path()}, work_.Path(),
      {.user = kNobody});
  ASSERT_EQ(program.exit_code, 0) << program.out << program.err;

  // The evidence is there and says that nothing was erased, and why.
  const std::optional<RunEvidence> evidence = OnlyRunEvidence(evidence_ / "Evidence");
  ASSERT_TRUE(evidence) << program.out;
  const std::string& log = evidence->log;
  const json::JsonValue& result = evidence->result;
  ASSERT_NE(result.Find("status"), nullptr);
  EXPECT_EQ(result.Find("status")->text, "VolumeNotAvailable") << log;
  EXPECT_TRUE(result.Find("fileSystem")->IsNull());
  EXPECT_EQ(result.Find("freeSpaceBytes")->text, "0");
  EXPECT_TRUE(result.Find("errors")->items.empty());
  const std::string refusal =
      "ERROR The Windows volume W:\\ cannot be opened; the free space is not overwritten "
      "(UnauthorizedAccessException: Access is denied. (";
  const size_t at = log.find(refusal);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(") This user cannot erase W:\\: "), std::string::npos) << line;
  EXPECT_NE(line.find(ntfs ? ": its device " + volume_->LoopDevice() + " (FUSE mount "
                           : std::string("ext4 holds back ")),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("; run it as root., HRESULT 0x80070005)"), std::string::npos) << line;
  size_t errors = 0;
  for (size_t pos = 0; (pos = log.find(" ERROR ", pos)) != std::string::npos; ++pos) ++errors;
  EXPECT_EQ(errors, 1u) << log;
  EXPECT_NE(log.find("INFO  Done: VolumeNotAvailable, 0 bytes"), std::string::npos) << log;

  // Nothing was put on the volume, and every deleted byte is where it was.
  for (const std::string& name : Names(volume_->MountPoint())) {
    EXPECT_EQ(name.find(".tmnv_"), std::string::npos) << name;
  }
  volume_->Unmount();
  EXPECT_EQ(proof.DeletedInImage(), before);
}

INSTANTIATE_TEST_SUITE_P(Volumes, UnprivilegedRun,
                         ::testing::Values(VolumeKind::kNtfs, VolumeKind::kExt4),
                         [](const auto& info) {
                           return std::string(info.param == VolumeKind::kNtfs ? "Ntfs" : "Ext4");
                         });

}  // namespace
}  // namespace tmnv::testing
