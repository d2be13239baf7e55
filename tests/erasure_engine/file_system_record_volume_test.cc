#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "erasure_engine/free_space_wiper.h"
#include "module_log/module_log.h"
#include "platform/platform.h"
#include "platform/volumes.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

using Step = EraseProgressData::ProcessingStep;
using Phase = EraseProgressData::FreeSpacePhase;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct VolumeData {
  bool ok = false;
  uint32_t returned = 0;
  uint32_t error = 0;
  int32_t bytes_per_record = 0;
  int64_t mft_length = 0;
  uint32_t bytes_per_cluster = 0;
};

VolumeData Query(const std::string& path) {
  std::array<uint8_t, 128> buffer{};
  VolumeData data;
  data.ok = platform::VolumeIo().QueryNtfsVolumeData(path, buffer, data.returned, data.error);
  std::memcpy(&data.bytes_per_cluster, buffer.data() + 44, 4);
  std::memcpy(&data.bytes_per_record, buffer.data() + 48, 4);
  std::memcpy(&data.mft_length, buffer.data() + 56, 8);
  return data;
}

// Small files keep their bytes inside their file record: well below the ~700 bytes a 1 KiB
// record has room for.
std::string ResidentContent(const std::string& marker, int i) {
  std::string text = marker + std::to_string(i) + "-";
  while (text.size() < 300) text += marker;
  return text.substr(0, 300);
}

class RecordFillOnNtfs : public ::testing::Test {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
    volume_ = LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = 64, .drive = 'W'});
    Internals::SetLog(&log_);
  }
  void TearDown() override { Internals::SetLog(nullptr); }

  ModuleLog log_;
  std::unique_ptr<LoopVolume> volume_;
};

// The Linux answer to the NTFS volume query follows the live table: it matches what ntfs-3g
// reports for $MFT, before and after the table grows.
TEST_F(RecordFillOnNtfs, VolumeDataFollowsTheMasterFileTable) {
  ASSERT_EQ(::mkdir(volume_->HostPath("sub").c_str(), 0755), 0);
  const VolumeData before = Query("W:\\sub");
  ASSERT_TRUE(before.ok) << before.error;
  EXPECT_EQ(before.returned, 128u);
  EXPECT_EQ(before.bytes_per_record, 1024);
  EXPECT_EQ(before.bytes_per_cluster, 4096u);
  EXPECT_EQ(before.mft_length, SizeOf(volume_->HostPath("$MFT")));

  for (int i = 0; i < 300; ++i) {
    WriteText(volume_->HostPath("sub/f" + std::to_string(i)), "x");
  }
  const VolumeData after = Query("W:\\");
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_GT(after.mft_length, before.mft_length);
  EXPECT_EQ(after.mft_length, SizeOf(volume_->HostPath("$MFT")));
}

// Deleted small files leave their bytes in free records; the run overwrites them all, keeps
// live files whole and leaves nothing of its own on a volume that still mounts.
TEST_F(RecordFillOnNtfs, DeletedResidentDataIsGone) {
  const std::string gone = NewMarker("RES");
  const std::string live = NewMarker("LIVE");
  ASSERT_EQ(::mkdir(volume_->HostPath("old").c_str(), 0755), 0);
  for (int i = 0; i < 400; ++i) {
    WriteText(volume_->HostPath("old/r" + std::to_string(i)), ResidentContent(gone, i));
  }
  for (int i = 0; i < 20; ++i) {
    WriteText(volume_->HostPath("keep" + std::to_string(i)), ResidentContent(live, i));
  }
  ::sync();
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(::unlink(volume_->HostPath("old/r" + std::to_string(i)).c_str()), 0);
  }
  ::sync();
  // The erased volume is mounted fresh, with its deleted files from before. That matters here:
  // within one mount ntfs-3g hands out records onward from its last allocation and lengthens
  // the table before it comes back to lower free ones, while Windows takes the first free
  // record; from a fresh mount ntfs-3g too starts at the beginning of the table.
  volume_->Unmount();
  volume_->Mount();
  // The proof can fail: the deleted bytes are still in the image now.
  ASSERT_GE(CountOccurrences(volume_->ImagePath(), gone + "399-"), 1);
  const int64_t gone_before = CountOccurrences(volume_->ImagePath(), gone);
  ASSERT_GT(gone_before, 400);
  const int64_t live_before = CountOccurrences(volume_->ImagePath(), live);
  ASSERT_GT(live_before, 0);

  FreeSpaceWipeOptions options;
  options.OverwriteFreeSpace = true;
  options.OverwriteFileSystemRecords = true;
  const Eal::RegionProperty region = Eal::RegionProperty::Describe("W:\\");
  ASSERT_EQ(region.FileSystemName, "NTFS");
  std::vector<EraseProgressData> events;
  FreeSpaceWiper wiper;
  ASSERT_TRUE(
      wiper.WipeFreeSpace(region, EraseMethod::Zeros, &options, [&](const EraseProgressData& e) {
        events.push_back(e);
        return true;
      }));

  std::vector<EraseProgressData> finished;
  for (const EraseProgressData& e : events) {
    if (e.ProcessStep == Step::Finished && e.Phase == Phase::FileSystemRecords) {
      finished.push_back(e);
    }
  }
  ASSERT_EQ(finished.size(), 1u);
  // The table grew: every free record was taken.
  EXPECT_GE(finished[0].ItemCurrent, 400);
  EXPECT_EQ(finished[0].ItemCurrent, finished[0].ItemTotal);
  EXPECT_EQ(events.back().RecordBytesWritten, int64_t{finished[0].ItemCurrent} * 552);
  if (DIR* root = ::opendir(volume_->MountPoint().c_str())) {
    while (const dirent* entry = ::readdir(root)) {
      EXPECT_EQ(std::string(entry->d_name).find(".tmnv_"), std::string::npos) << entry->d_name;
    }
    ::closedir(root);
  }

  volume_->Unmount();
  EXPECT_EQ(CountOccurrences(volume_->ImagePath(), gone), 0);
  EXPECT_EQ(CountOccurrences(volume_->ImagePath(), live), live_before);
  EXPECT_EQ(RunCommand("ntfsfix -n " + volume_->ImagePath() + " >/dev/null 2>&1"), 0);
  volume_->Mount();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(ReadAll(volume_->HostPath("keep" + std::to_string(i))), ResidentContent(live, i));
  }
}

// Every entry below `folder` whose name starts with `prefix`, links not followed.
std::vector<std::string> EntriesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) found.push_back(it->path());
  }
  return found;
}

// The record folder swapped for a link to a host folder while the phase fills it: the record
// files go on into the folder the phase made, wherever it now is, none is ever made through the
// link, and the folder goes with all its files at the end.
class RecordFolderSwapOnNtfs : public RecordFillOnNtfs {
 protected:
  void SetUp() override {
    RecordFillOnNtfs::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::mkdir(volume_->HostPath("stash").c_str(), 0755), 0);
    host_ = host_folder_.Path();
    // Free records enough for more than one round of 256 record files.
    ASSERT_EQ(::mkdir(volume_->HostPath("old").c_str(), 0755), 0);
    for (int i = 0; i < 700; ++i) WriteText(volume_->HostPath("old/" + std::to_string(i)), "x");
    for (int i = 0; i < 700; ++i) {
      ASSERT_EQ(::unlink(volume_->HostPath("old/" + std::to_string(i)).c_str()), 0);
    }
  }

  // Moves the record folder into stash/ and puts a link to `target` (the host folder unless
  // given) at its name; false when no record folder stands there.
  bool Swap(const std::string& target = {}) {
    for (const std::string& name : Names(volume_->MountPoint())) {
      if (name.rfind(".tmnv_fsrecords_", 0) != 0) continue;
      const std::string path = volume_->HostPath(name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string moved = volume_->HostPath("stash/moved" + std::to_string(swaps_));
      const std::string& to = target.empty() ? host_ : target;
      if (::rename(path.c_str(), moved.c_str()) == 0 && ::symlink(to.c_str(), path.c_str()) == 0) {
        ++swaps_;
        return true;
      }
    }
    return false;
  }

  FreeSpaceWiper::PhaseResult RunPhase(const EraseProgressCallback& callback) {
    const FillMethodList passes = EraseMethodFactory::CreateFillMethods(EraseMethod::Zeros, {});
    FreeSpaceWiper wiper;
    return wiper.WipeFileSystemRecords(Eal::RegionProperty::Describe("W:\\"), passes, callback,
                                       false);
  }

  void ExpectNothingOutsideAndNothingLeft() {
    EXPECT_THAT(Names(host_), ::testing::IsEmpty());
    EXPECT_THAT(EntriesStartingWith(volume_->MountPoint(), ".tmnv_mft_"), ::testing::IsEmpty());
    EXPECT_THAT(Names(volume_->HostPath("stash")), ::testing::IsEmpty());
  }

  TempFolder host_folder_;
  std::string host_;
  std::atomic<int> swaps_{0};
};

// The swap lands after the first 256 record files, every time.
TEST_F(RecordFolderSwapOnNtfs, SwapAfterTheFirstFilesLeadsNoFileOutside) {
  bool swapped = false;
  RunPhase([&](const EraseProgressData& e) {
    if (!swapped && e.ProcessStep == Step::Progress) swapped = Swap();
    return true;
  });
  ASSERT_TRUE(swapped);
  ExpectNothingOutsideAndNothingLeft();
}

// A racer swaps every record folder it sees for a link as long as the phase runs.
TEST_F(RecordFolderSwapOnNtfs, RacerSwappingTheRecordFolderLeadsNoFileOutside) {
  std::atomic<bool> done{false};
  std::thread racer([&] {
    while (!done) Swap();
  });
  RunPhase([](const EraseProgressData&) { return true; });
  done = true;
  racer.join();
  ASSERT_GT(swaps_.load(), 0);
  ExpectNothingOutsideAndNothingLeft();
}

// The record folder swapped for a link to the root of another NTFS volume, one with a longer
// table and no free record holding old data: the figures that judge the phase stay those of
// W:, so it ends only once no free record of W: holds old data, and nothing reaches the other.
TEST_F(RecordFolderSwapOnNtfs, LinkToAnotherNtfsVolumeLendsItNoFigures) {
  const std::unique_ptr<LoopVolume> other =
      LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = 64});
  ASSERT_EQ(::mkdir(other->HostPath("live").c_str(), 0755), 0);
  for (int i = 0; i < 2000; ++i) WriteText(other->HostPath("live/" + std::to_string(i)), "x");
  ::sync();

  // W:'s own figure when the phase says it is done, while its record files are still there.
  const auto left_on_w = [] {
    platform::FreeFileRecords records;
    uint32_t error = 0;
    EXPECT_TRUE(platform::VolumeIo().CountFreeFileRecords("W:\\", ".tmnv_", records, error))
        << error;
    return records.holding_old;
  };
  bool swapped = false;
  std::optional<int64_t> left;
  const FreeSpaceWiper::PhaseResult result = RunPhase([&](const EraseProgressData& e) {
    if (!swapped && e.ProcessStep == Step::Progress) swapped = Swap(other->MountPoint());
    if (e.ProcessStep == Step::Finished && e.Phase == Phase::FileSystemRecords) left = left_on_w();
    return true;
  });
  ASSERT_TRUE(swapped);
  EXPECT_EQ(result, FreeSpaceWiper::PhaseResult::Done);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, 0);
  EXPECT_THAT(EntriesStartingWith(other->MountPoint(), ".tmnv_"), ::testing::IsEmpty());
  ExpectNothingOutsideAndNothingLeft();
}

}  // namespace
}  // namespace tmnv::testing
