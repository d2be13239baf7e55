#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "support/deleted_data_proof.h"
#include "support/loop_volume.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

struct Order {
  VolumeKind kind;
  bool ssd;
};

// The program, run as an operator would run it with a real order, on a small real volume: what
// was deleted before the run is gone from the raw image afterwards, live data is untouched,
// and the result file tells what was done.
class ForensicErasure : public ::testing::TestWithParam<Order> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam().kind);
    volume_ = LoopVolume::Create({.kind = GetParam().kind, .size_mib = 64});
    ASSERT_EQ(::mkdir((evidence_ / "Evidence").c_str(), 0755), 0);
    std::ofstream(orders_ / "reset-job.json")
        << R"({"version": 1, "jobId": "E2E-1", "computerName": "E2E", "eraseMethod": 0, )"
        << R"("isSsd": )" << (GetParam().ssd ? "true" : "false")
        << R"(, "target": {"volumePath": "E:\\Evidence"}})";
  }

  bool Ntfs() const { return GetParam().kind == VolumeKind::kNtfs; }

  std::unique_ptr<LoopVolume> volume_;
  TempFolder orders_;
  TempFolder evidence_;
  TempFolder work_;
};

TEST_P(ForensicErasure, DeletedDataIsGoneFromTheImage) {
  DeletedDataProof proof(*volume_, 5, 6 << 20);
  // The proof can fail: what was deleted is in the image before the run.
  ASSERT_GT(proof.DeletedInImage(), 5000);
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &figures), 0);
  const int64_t available = static_cast<int64_t>(figures.f_bavail * figures.f_frsize);

  const testing_support::ProgramOutput run = testing_support::RunProgram(
      TMNV_BINARY, {"--folder", orders_.Path(), "--volume", "W:\\"},
      {"TMNV_DRIVES=W=" + volume_->MountPoint() + ";E=" + evidence_.Path()}, work_.Path());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // The evidence: one run folder with the log and the result.
  const std::string logs = evidence_ / "Evidence/TMNV-Logs";
  const std::vector<std::string> runs = Names(logs);
  ASSERT_EQ(runs.size(), 1u) << run.out;
  const std::string text = ReadAll(logs + "/" + runs[0] + "/reset-result.json");
  const json::JsonValue result = json::Parse(text);
  auto member = [&](const char* name) {
    const json::JsonValue* value = result.Find(name);
    if (value == nullptr) return std::string("<missing>");
    if (value->kind == json::ValueKind::kBool) return std::string(value->boolean ? "true" : "false");
    return value->IsNull() ? std::string("null") : value->text;
  };
  EXPECT_EQ(member("status"), "Completed") << text << "\n" << run.out;
  EXPECT_EQ(member("fileSystem"), Ntfs() ? "NTFS" : "ext4");
  EXPECT_EQ(member("method"), "Zeros");
  EXPECT_EQ(member("volume"), "W:\\");
  EXPECT_EQ(member("volumeSizeBytes"),
            std::to_string(static_cast<int64_t>(figures.f_blocks * figures.f_frsize)));
  const int64_t free_space = std::stoll(member("freeSpaceBytes"));
  EXPECT_GE(free_space, available - (1 << 20));
  EXPECT_LE(free_space, available);
  EXPECT_EQ(result.Find("errors")->items.size(), 0u);
  if (GetParam().ssd) {
    EXPECT_EQ(member("deleteNotificationOn"), "true");
    // Punched holes on ext4; ntfs-3g does not take them.
    EXPECT_EQ(member("fileLevelTrimBytes"), Ntfs() ? "null" : std::to_string(free_space));
  } else {
    EXPECT_EQ(member("deleteNotificationOn"), "null");
    EXPECT_EQ(member("fileLevelTrimBytes"), "null");
  }
  const std::string log = ReadAll(logs + "/" + runs[0] + "/reset.log");
  EXPECT_NE(log.find("INFO  Done: Completed, " + std::to_string(free_space) +
                     " bytes of free space overwritten, 0 errors"),
            std::string::npos)
      << log;

  // With Zeros every free cluster reads zero; nothing of the run is left, the live file stays.
  proof.ExpectErased();
}

INSTANTIATE_TEST_SUITE_P(Orders, ForensicErasure,
                         ::testing::Values(Order{VolumeKind::kExt4, false},
                                           Order{VolumeKind::kNtfs, false},
                                           Order{VolumeKind::kExt4, true}),
                         [](const auto& info) {
                           return std::string(info.param.kind == VolumeKind::kExt4 ? "Ext4"
                                                                                   : "Ntfs") +
                                  (info.param.ssd ? "Ssd" : "Hdd");
                         });

}  // namespace
}  // namespace tmnv::testing
