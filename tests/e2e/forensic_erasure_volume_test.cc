#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "erasure_engine/erase_methods.h"
#include "erasure_engine/leftover_sweep.h"
#include "json/json_value.h"
#include "support/aged_volume.h"
#include "support/deleted_data_proof.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

struct Order {
  VolumeKind kind;
  bool ssd;
};

// What one run of the program left in its run folder.
struct RunOutcome {
  testing_support::ProgramOutput program;
  json::JsonValue result;
  std::string result_text;
  std::string log;

  std::string Member(const char* name) const {
    const json::JsonValue* value = result.Find(name);
    if (value == nullptr) return std::string("<missing>");
    if (value->kind == json::ValueKind::kBool)
      return std::string(value->boolean ? "true" : "false");
    return value->IsNull() ? std::string("null") : value->text;
  }
  std::vector<std::string> Errors() const {
    std::vector<std::string> texts;
    if (const json::JsonValue* errors = result.Find("errors")) {
      for (const json::JsonValue& e : errors->items) texts.push_back(e.text);
    }
    return texts;
  }
};

// Writes a Zeros order for the evidence folder E:\Evidence and runs the program on W:.
RunOutcome RunOrder(LoopVolume& volume, bool ssd, const TempFolder& orders,
                    const TempFolder& evidence, const TempFolder& work, int erase_method = 0) {
  ::mkdir((evidence / "Evidence").c_str(), 0755);
  std::ofstream(orders / "reset-job.json")
      << R"({"version": 1, "jobId": "E2E-1", "computerName": "E2E", "eraseMethod": )"
      << erase_method << R"(, "isSsd": )" << (ssd ? "true" : "false")
      << R"(, "target": {"volumePath": "E:\\Evidence"}})";
  RunOutcome outcome;
  outcome.program = testing_support::RunProgram(
      TMNV_BINARY, {"--folder", orders.Path(), "--volume", "W:\\"},
      {"TMNV_DRIVES=W=" + volume.MountPoint() + ";E=" + evidence.Path()}, work.Path());
  const std::string logs = evidence / "Evidence/TMNV-Logs";
  const std::vector<std::string> runs = Names(logs);
  if (runs.size() != 1) return outcome;
  outcome.result_text = ReadAll(logs + "/" + runs[0] + "/reset-result.json");
  outcome.result = json::Parse(outcome.result_text);
  outcome.log = ReadAll(logs + "/" + runs[0] + "/reset.log");
  return outcome;
}

// The blocks the kernel holds back on a mounted ext4 volume, in bytes; 0 elsewhere.
int64_t HeldBackBytes(const LoopVolume& volume) {
  return volume.HeldBackBlocks() * volume.ClusterSize();
}

// The program, run as an operator would run it with a real order, on a small real volume: what
// was deleted before the run is gone from the raw image afterwards, live data is untouched,
// and the result file tells what was done.
class ForensicErasure : public ::testing::TestWithParam<Order> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam().kind);
    volume_ = LoopVolume::Create({.kind = GetParam().kind, .size_mib = 64});
  }

  bool Ntfs() const { return GetParam().kind == VolumeKind::kNtfs; }

  std::unique_ptr<LoopVolume> volume_;
  TempFolder orders_;
  TempFolder evidence_;
  TempFolder work_;
};

TEST_P(ForensicErasure, DeletedDataIsGoneFromTheImage) {
  if (GetParam().ssd) TMNV_REQUIRE_DISCARDS(*volume_);
  DeletedDataProof proof(*volume_, 5, 6 << 20);
  // The proof can fail: what was deleted is in the image before the run.
  ASSERT_GT(proof.DeletedInImage(), 5000);
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &figures), 0);
  // The run is root's: the blocks ext4 keeps for root are free for it, and the clusters the
  // kernel holds back are given up while it fills; statvfs counts both as free blocks.
  const int64_t available = static_cast<int64_t>(figures.f_bfree * figures.f_frsize);

  const RunOutcome run = RunOrder(*volume_, GetParam().ssd, orders_, evidence_, work_);
  ASSERT_EQ(run.program.exit_code, 0) << run.program.out << run.program.err;
  // The evidence: one run folder with the log and the result.
  ASSERT_FALSE(run.result_text.empty()) << run.program.out;
  EXPECT_EQ(run.Member("status"), "Completed") << run.result_text << "\n" << run.program.out;
  EXPECT_EQ(run.Member("fileSystem"), Ntfs() ? "NTFS" : "ext4");
  EXPECT_EQ(run.Member("method"), "Zeros");
  EXPECT_EQ(run.Member("volume"), "W:\\");
  EXPECT_EQ(run.Member("volumeSizeBytes"),
            std::to_string(static_cast<int64_t>(figures.f_blocks * figures.f_frsize)));
  const int64_t free_space = std::stoll(run.Member("freeSpaceBytes"));
  EXPECT_GE(free_space, available - (1 << 20));
  EXPECT_LE(free_space, available);
  EXPECT_EQ(run.Errors(), std::vector<std::string>{});
  if (GetParam().ssd) {
    // Punched holes on ext4; ntfs-3g does not take them, and no TRIM of the volume is sent
    // through it (its own TRIM zeroes clusters that live files hold at the volume's end).
    EXPECT_EQ(run.Member("deleteNotificationOn"), Ntfs() ? "false" : "true");
    EXPECT_EQ(run.Member("fileLevelTrimBytes"), Ntfs() ? "null" : std::to_string(free_space));
  } else {
    EXPECT_EQ(run.Member("deleteNotificationOn"), "null");
    EXPECT_EQ(run.Member("fileLevelTrimBytes"), "null");
  }
  EXPECT_NE(run.log.find("INFO  Done: Completed, " + std::to_string(free_space) +
                         " bytes of free space overwritten, 0 errors"),
            std::string::npos)
      << run.log;

  // An SSD run on ext4 tells the storage what it freed: the loop device hands the discards on
  // to its image, whose allocation falls to about what the volume holds. Without TRIM (an HDD
  // order, or NTFS through ntfs-3g) the fill leaves the whole image allocated.
  struct stat image {};
  ASSERT_EQ(::stat(volume_->ImagePath().c_str(), &image), 0);
  struct statvfs after {};
  ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &after), 0);
  const int64_t allocated = static_cast<int64_t>(image.st_blocks) * 512;
  const int64_t used = static_cast<int64_t>((after.f_blocks - after.f_bfree) * after.f_frsize);
  std::cout << "[ trim     ] image allocated " << allocated << " bytes, volume uses " << used
            << " bytes\n";
  if (GetParam().ssd && !Ntfs()) {
    // ext4's journal (4 MiB here) is written and allocated, but statvfs does not count it.
    EXPECT_LE(allocated, used + (6 << 20));
    EXPECT_NE(
        run.log.find("INFO  The clusters the fill files freed on W:\\ are released with TRIM"),
        std::string::npos)
        << run.log;
  } else {
    EXPECT_GT(allocated, used + (32 << 20));
  }
  if (GetParam().ssd && Ntfs()) {
    EXPECT_NE(run.log.find("WARN  No TRIM was sent to the storage of W:\\: the TRIM of ntfs-3g"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(run.log.find("released with TRIM"), std::string::npos) << run.log;
  }

  // With Zeros every free cluster reads zero; nothing of the run is left, the live file stays.
  proof.ExpectErased();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ForensicErasure,
    ::testing::Values(Order{VolumeKind::kExt4, false}, Order{VolumeKind::kNtfs, false},
                      Order{VolumeKind::kExt4, true}, Order{VolumeKind::kNtfs, true}),
    [](const auto& info) {
      return std::string(info.param.kind == VolumeKind::kExt4 ? "Ext4" : "Ntfs") +
             (info.param.ssd ? "Ssd" : "Hdd");
    });

// ext4 as mkfs.ext4 makes it by default, as users have it.
class ForensicErasureExt4 : public ::testing::Test {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
    volume_ = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 64});
  }

  RunOutcome Run() { return RunOrder(*volume_, false, orders_, evidence_, work_); }

  // Makes empty files until the volume has no free inode, then deletes `keep_free` of them.
  void UseUpInodes(int keep_free) {
    int made = 0;
    for (;; ++made) {
      const std::string path = volume_->HostPath("empty" + std::to_string(made));
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC);
        break;
      }
      ::close(fd);
    }
    for (int i = 0; i < keep_free; ++i) {
      ASSERT_EQ(::unlink(volume_->HostPath("empty" + std::to_string(i)).c_str()), 0);
    }
    struct statvfs figures {};
    ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &figures), 0);
    ASSERT_EQ(figures.f_ffree, static_cast<uint64_t>(keep_free));
    ASSERT_GT(figures.f_bfree * figures.f_frsize, uint64_t{20} << 20);
  }

  std::unique_ptr<LoopVolume> volume_;
  TempFolder orders_;
  TempFolder evidence_;
  TempFolder work_;
};

// Every block a write can reach held a marker: the blocks kept for root and the clusters the
// kernel holds back are overwritten as well, and the kernel holds its clusters back again
// afterwards.
TEST_F(ForensicErasureExt4, EveryFreeBlockOfADefaultVolumeIsOverwritten) {
  DeletedDataProof proof(*volume_, DeletedDataProof::UntilFull{});
  const int64_t before = proof.DeletedInImage();
  ASSERT_GT(before, 10000);
  const int64_t held_back = HeldBackBytes(*volume_);
  ASSERT_GT(held_back, 0);
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &figures), 0);
  ASSERT_GT(figures.f_bfree, figures.f_bavail);  // blocks kept for root

  const RunOutcome run = Run();
  ASSERT_EQ(run.program.exit_code, 0) << run.program.out << run.program.err;
  EXPECT_EQ(run.Member("status"), "Completed") << run.result_text << "\n" << run.log;
  EXPECT_EQ(run.Errors(), std::vector<std::string>{});
  // statvfs counts both kinds of kept-back blocks as free; the fill took them all but the few
  // that map the fill file.
  EXPECT_GE(std::stoll(run.Member("freeSpaceBytes")),
            static_cast<int64_t>(figures.f_bfree * figures.f_frsize) - (64 << 10));
  EXPECT_EQ(HeldBackBytes(*volume_), held_back);
  proof.ExpectErased();
  std::cout << "default ext4: deleted markers before " << before << ", after "
            << proof.DeletedInImage() << "\n";
}

// ext4 whose reserved blocks belong to a user other than root (tune2fs -u 1000 -g 1000, as a
// user may have made it): root's writes without CAP_SYS_RESOURCE do not reach them, and the
// volume would answer "full" with them still free. The run must not end Completed while what
// was deleted there is still in the image: it does not start the erasure and says how much is
// out of its reach and for whom it is kept.
TEST_F(ForensicErasureExt4, BlocksKeptForAnotherOwnerAreNotClaimedAsOverwritten) {
  DeletedDataProof proof(*volume_, DeletedDataProof::UntilFull{});
  volume_->Unmount();
  const int64_t before = proof.DeletedInImage();
  ASSERT_GT(before, 10000);
  ASSERT_EQ(RunCommand("tune2fs -u 1000 -g 1000 " + volume_->ImagePath() + " >/dev/null"), 0);
  volume_->Mount();

  const RunOutcome run = Run();
  ASSERT_EQ(run.program.exit_code, 0) << run.program.out << run.program.err;
  volume_->Unmount();
  const int64_t after = proof.DeletedInImage();
  volume_->Mount();
  std::cout << "ext4 reserve of user 1000: deleted markers before " << before << ", after " << after
            << ", status " << run.Member("status") << "\n";
  if (after == 0) {
    // A run that may write the reserve (CAP_SYS_RESOURCE) reaches every block.
    EXPECT_EQ(run.Member("status"), "Completed") << run.result_text << "\n" << run.log;
    return;
  }
  EXPECT_EQ(run.Member("status"), "VolumeNotAvailable") << run.result_text;
  EXPECT_EQ(run.Errors(), std::vector<std::string>{});
  EXPECT_NE(run.log.find("bytes of free space for user 1000 and group 1000, which only they and "
                         "a holder of CAP_SYS_RESOURCE write"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(after, before);
  EXPECT_EQ(run.log.find("Done: Completed,"), std::string::npos) << run.log;
}

// A volume with free blocks but no free inode cannot take a new fill file. That is no full
// volume: the run must not end Completed while what was deleted is still there, and the
// errors name the cause. With one inode free the one fill file takes the whole free space.
TEST_F(ForensicErasureExt4, NoFreeInodeIsNoFullVolume) {
  for (int inodes_left : {0, 1}) {
    SCOPED_TRACE(inodes_left);
    if (inodes_left > 0) {
      volume_.reset();
      volume_ = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 64});
    }
    const TempFolder evidence;
    DeletedDataProof proof(*volume_, 5, 6 << 20);
    const int64_t before = proof.DeletedInImage();
    ASSERT_GT(before, 5000);
    UseUpInodes(inodes_left);

    const RunOutcome run = RunOrder(*volume_, false, orders_, evidence, work_);
    ASSERT_EQ(run.program.exit_code, 0) << run.program.out << run.program.err;
    const int64_t after_run = [&] {
      volume_->Unmount();
      const int64_t n = proof.DeletedInImage();
      volume_->Mount();
      return n;
    }();
    std::cout << "ext4 with " << inodes_left << " free inodes: deleted markers before " << before
              << ", after " << after_run << ", status " << run.Member("status") << "\n";
    if (inodes_left == 0) {
      EXPECT_EQ(run.Member("status"), "CompletedWithErrors") << run.result_text;
      EXPECT_EQ(run.Errors(), std::vector<std::string>{"FreeSpace: W:\\ error 0x00000052"});
      EXPECT_NE(run.log.find("no free inode is left"), std::string::npos) << run.log;
      EXPECT_EQ(run.log.find(" is full after "), std::string::npos) << run.log;
    } else {
      EXPECT_EQ(run.Member("status"), "Completed") << run.result_text << "\n" << run.log;
      EXPECT_EQ(after_run, 0);
    }
  }
}

// Sets the immutable flag on a folder, or clears it.
bool SetImmutable(const std::string& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// A fill file that cannot be deleted (the volume root turned immutable while the fill runs)
// keeps the volume full: the run says so and names the file.
TEST_F(ForensicErasureExt4, AFillFileThatCannotBeDeletedIsReported) {
  std::atomic<bool> stop{false};
  std::atomic<bool> locked{false};
  std::thread watcher([&] {
    while (!stop && !locked) {
      for (const std::string& name : Names(volume_->MountPoint())) {
        if (LeftoverSweep::IsFillFileName(name) && SetImmutable(volume_->MountPoint(), true)) {
          locked = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const RunOutcome run = Run();
  stop = true;
  watcher.join();
  ASSERT_TRUE(SetImmutable(volume_->MountPoint(), false));
  ASSERT_TRUE(locked) << "the fill file was never seen";
  ASSERT_EQ(run.program.exit_code, 0) << run.program.out << run.program.err;

  std::vector<std::string> left;
  for (const std::string& name : Names(volume_->MountPoint())) {
    if (LeftoverSweep::IsFillFileName(name)) left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(run.Member("status"), "CompletedWithErrors") << run.result_text;
  EXPECT_EQ(run.Errors(),
            std::vector<std::string>{"FreeSpace: W:\\" + left[0] + " error 0x00000005"});
  EXPECT_NE(run.log.find("Failed to delete temp file: W:\\" + left[0]), std::string::npos)
      << run.log;
  EXPECT_EQ(::unlink(volume_->HostPath(left[0]).c_str()), 0);
}

// NTFS volumes as years of use leave them, where ntfs-3g answers "full" to the fill while short
// free runs are left: thousands of small files written and every other one deleted, and a
// volume nearly full of kept files with holes of one or two clusters between them. The whole
// run ends Completed, every pass of the order says in the log that it filled the volume, and
// nothing deleted is left in the raw image.
class ForensicAgedNtfs : public ::testing::TestWithParam<AgedShape> {};

TEST_P(ForensicAgedNtfs, EveryDeletedFileIsGoneFromTheImage) {
  const AgedShape& c = GetParam();
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = c.size_mib});
  const AgedVolume aged = AgeVolume(*volume, c);
  ASSERT_GT(aged.deleted_in_image, 100000);
  ASSERT_GT(aged.live_files.size(), 1000u);
  TempFolder orders;
  TempFolder evidence;
  TempFolder work;

  const RunOutcome run = RunOrder(*volume, /*ssd=*/false, orders, evidence, work, c.erase_method);
  ASSERT_EQ(run.program.exit_code, 0) << run.program.out << run.program.err;
  volume->Unmount();
  const int64_t deleted_after = CountOccurrences(volume->ImagePath(), aged.deleted_marker);
  std::cout << c.name << ": status " << run.Member("status") << ", freeSpaceBytes "
            << run.Member("freeSpaceBytes") << ", deleted markers " << aged.deleted_in_image
            << " before, " << deleted_after << " after\n";
  EXPECT_EQ(run.Member("status"), "Completed") << run.result_text << "\n" << run.log;
  EXPECT_EQ(run.Errors(), std::vector<std::string>{});
  const size_t passes =
      EraseMethodFactory::CreateFillMethods(static_cast<EraseMethod>(c.erase_method), std::nullopt)
          .size();
  for (size_t pass = 1; pass <= passes; ++pass) {
    EXPECT_THAT(run.log, ::testing::ContainsRegex("INFO  Volume W:. is full after [0-9]+ bytes "
                                                  "in pass " +
                                                  std::to_string(pass)));
  }
  EXPECT_EQ(deleted_after, 0);
  // Every copy of the kept files' bytes is still in the image (ntfs-3g may leave one more where
  // it moved data of its own), and each kept file reads as it was written.
  EXPECT_GE(CountOccurrences(volume->ImagePath(), aged.live_marker), aged.live_in_image);
  volume->Mount();
  EXPECT_EQ(FirstKeptFileChanged(*volume, aged), "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForensicAgedNtfs, ::testing::ValuesIn(kAgedShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::testing
