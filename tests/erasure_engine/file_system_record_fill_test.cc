#include "erasure_engine/file_system_record_fill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "engine_fixture.h"

namespace tmnv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using PhaseResult = FreeSpaceWiper::PhaseResult;

// --- The fill loop on scripted callbacks --------------------------------------------------------

struct RunCase {
  const char* name;
  // Answers of the MFT length query in order; the last one repeats. None: unreadable.
  std::vector<std::optional<int64_t>> mft_lengths;
  int64_t most_files;
  int64_t volume_full_at = -1;  // index of the file that meets a full volume
  int64_t failed_at = -1;       // index of the file that fails otherwise
  int64_t progress_false_at = -1;
  int64_t reserve_at = -1;  // the reserve test reports "reached" from this many files on
  // Expected
  int64_t files;
  bool error, all_free_used, cancelled, kept_free;
  int progress_calls;
};

class RecordFillRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(RecordFillRun, EndsAsScripted) {
  const RunCase& c = GetParam();
  std::deque<std::optional<int64_t>> lengths(c.mft_lengths.begin(), c.mft_lengths.end());
  const auto read = [&]() {
    const std::optional<int64_t> answer = lengths.front();
    if (lengths.size() > 1) lengths.pop_front();
    return answer;
  };
  int64_t created = 0;
  const auto create =
      [&](int64_t index) -> std::pair<RecordFileOutcome, std::shared_ptr<const Failure>> {
    EXPECT_EQ(index, created);
    if (index == c.volume_full_at) {
      return {RecordFileOutcome::VolumeFull,
              std::make_shared<const Failure>(FailureFromWin32(win32::kDiskFull, "full"))};
    }
    if (index == c.failed_at) {
      return {RecordFileOutcome::Failed,
              std::make_shared<const Failure>(FailureFromWin32(win32::kAccessDenied, "denied"))};
    }
    ++created;
    return {RecordFileOutcome::Created, nullptr};
  };
  int progress_calls = 0;
  const auto progress = [&](int64_t files) {
    ++progress_calls;
    EXPECT_EQ(files % 256, 0);
    return files != c.progress_false_at;
  };
  FileSystemRecordFill::ReserveReached reserve;
  if (c.reserve_at >= 0) reserve = [&] { return created >= c.reserve_at; };

  const RecordFillResult r =
      FileSystemRecordFill::Run(read, create, c.most_files, progress, reserve);
  EXPECT_EQ(r.Files, c.files);
  EXPECT_EQ(r.Error != nullptr, c.error);
  EXPECT_EQ(r.AllFreeUsed, c.all_free_used);
  EXPECT_EQ(r.Cancelled, c.cancelled);
  EXPECT_EQ(r.KeptFree, c.kept_free);
  EXPECT_EQ(progress_calls, c.progress_calls);
}

constexpr int64_t kMft = 262144;
constexpr int64_t kGrown = kMft + 4096;

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFillRun,
    ::testing::Values(
        RunCase{
            "MftUnreadable", {std::nullopt}, 1000, -1, -1, -1, -1, 0, true, false, false, false, 0},
        RunCase{"NoFiles", {kMft, kGrown}, 0, -1, -1, -1, -1, 0, false, true, false, false, 0},
        // The record count limits the fill; 256 files ask the callback once.
        RunCase{
            "RecordCountReached", {kMft}, 256, -1, -1, -1, -1, 256, false, false, false, false, 1},
        RunCase{"EndNotAtCheck",
                {kMft, kMft, kGrown},
                300,
                -1,
                -1,
                -1,
                -1,
                300,
                false,
                true,
                false,
                false,
                1},
        RunCase{"GrownAtCheck",
                {kMft, kGrown},
                1000,
                -1,
                -1,
                -1,
                -1,
                256,
                false,
                true,
                false,
                false,
                1},
        // Grown after the check at 256 and full at index 300.
        RunCase{"FullAfterGrowth",
                {kMft, kMft, kGrown},
                1000,
                300,
                -1,
                -1,
                -1,
                300,
                false,
                true,
                false,
                false,
                1},
        RunCase{
            "FullWithoutGrowth", {kMft}, 1000, 300, -1, -1, -1, 300, false, false, false, false, 1},
        RunCase{"FailedAtEleventh", {kMft}, 1000, -1, 10, -1, -1, 10, true, false, false, false, 0},
        RunCase{"CancelledAt512", {kMft}, 1000, -1, -1, 512, -1, 512, false, false, true, false, 2},
        // The callback is asked before the growth test: a stop wins.
        RunCase{"CancelBeatsGrowth",
                {kMft, kGrown},
                1000,
                -1,
                -1,
                256,
                -1,
                256,
                false,
                false,
                true,
                false,
                1},
        RunCase{"ReserveAt512", {kMft}, 1000, -1, -1, -1, 300, 512, false, false, false, true, 2},
        // Growth is tested before the reserve.
        RunCase{"GrowthBeatsReserve",
                {kMft, kGrown},
                1000,
                -1,
                -1,
                -1,
                0,
                256,
                false,
                true,
                false,
                false,
                1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordFileNames, ShortSchemeNamesAndFlushes) {
  EXPECT_EQ(FileSystemRecordFill::FileName(0), "00000000.TNV");
  EXPECT_EQ(FileSystemRecordFill::FileName(255), "000000FF.TNV");
  EXPECT_EQ(FileSystemRecordFill::FileName(4294967295), "FFFFFFFF.TNV");
  EXPECT_EQ(FileSystemRecordFill::FileName(4294967296), "100000000.TNV");
  for (const int64_t i : {255, 511, 767}) EXPECT_TRUE(FileSystemRecordFill::FlushAfter(i)) << i;
  for (const int64_t i : {0, 254, 256}) EXPECT_FALSE(FileSystemRecordFill::FlushAfter(i)) << i;
}

TEST(RecordFileNames, LongSchemeSharesOneGuidAndFlushesEveryFile) {
  FakePlatform platform;
  const auto [name, flush] = FreeSpaceWiper::RecordFileScheme(false);
  const std::string guid = FakeRandom::NthGuid(1).ToCompact();
  EXPECT_EQ(name(0), ".tmnv_mft_" + guid + "_0.tmp");
  EXPECT_EQ(name(1), ".tmnv_mft_" + guid + "_1.tmp");
  EXPECT_EQ(name(4294967296), ".tmnv_mft_" + guid + "_4294967296.tmp");
  EXPECT_TRUE(flush(0));
  EXPECT_TRUE(flush(256));
}

// --- The phase on an in-memory volume ------------------------------------------------------------

class RecordPhaseTest : public EngineTest {
 protected:
  static constexpr int64_t kPayload = 552;

  // An NTFS volume with 1,024-byte records and a table of `records` records that grows once
  // `grows_after` record files exist (never when negative).
  void UseNtfs(int64_t records, int64_t grows_after, int64_t capacity = int64_t{1} << 30) {
    FakeVolumes::Config config;
    config.capacity = capacity;
    UseVolume(config);
    Volume().UseMasterFileTable({.bytes_per_record = 1024,
                                 .valid_data_length = records * 1024,
                                 .grows_after = grows_after});
  }

  PhaseResult RunPhase(bool keep_free = false) {
    const FillMethodList passes = EraseMethodFactory::CreateFillMethods(EraseMethod::Zeros, {});
    return wiper_.WipeFileSystemRecords(Region(), passes, Recorder(), keep_free);
  }

  std::string Folder() const { return "C:\\.tmnv_fsrecords_" + FakeRandom::NthGuid(1).ToCompact(); }

  // Record files and folders left on the volume.
  void ExpectNothingLeft() {
    EXPECT_THAT(Volume().Folders(), IsEmpty());
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }

  FreeSpaceWiper wiper_;
};

// The main path: the table grows after 300 files, seen at the check after 512; every file is
// flushed, holds the pattern, and nothing is left afterwards.
TEST_F(RecordPhaseTest, StopsWhenTheTableGrowsAndCleansUp) {
  UseNtfs(1000, 300);
  EXPECT_EQ(RunPhase(), PhaseResult::Done);

  EXPECT_THAT(Sequence(), ElementsAre("Started/FileSystemRecords", "Progress/FileSystemRecords",
                                      "Finished/FileSystemRecords"));
  const EraseProgressData& start = events_.front();
  EXPECT_TRUE(start.IsMilestone);
  EXPECT_EQ(start.ItemName, "C:\\");
  const auto progress = EventsOf(Step::Progress, Phase::FileSystemRecords);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].ItemCurrent, 256);
  EXPECT_EQ(progress[0].ItemTotal, 1000);
  EXPECT_EQ(progress[0].Percent, 25);
  EXPECT_EQ(progress[0].Pass, 1);
  EXPECT_EQ(progress[0].PassCount, 1);
  EXPECT_EQ(progress[0].RecordBytesWritten, 256 * kPayload);
  EXPECT_FALSE(progress[0].IsMilestone);
  const EraseProgressData& finish = events_.back();
  EXPECT_EQ(finish.ItemCurrent, 512);
  EXPECT_EQ(finish.ItemTotal, 512);  // every free record was used
  EXPECT_EQ(finish.Percent, 100);
  EXPECT_EQ(finish.RecordBytesWritten, 512 * kPayload);
  EXPECT_EQ(finish.Pass, 0);
  EXPECT_EQ(wiper_.FileSystemRecordBytes, 512 * kPayload);

  const auto creates = Volume().LogOf(Op::kCreateFillFile);
  ASSERT_EQ(creates.size(), 512u);
  const std::string prefix = Folder() + "\\.tmnv_mft_" + FakeRandom::NthGuid(2).ToCompact() + "_";
  EXPECT_EQ(creates[0].path, prefix + "0.tmp");
  EXPECT_EQ(creates[511].path, prefix + "511.tmp");
  EXPECT_EQ(Volume().Calls(Op::kFlush), 512);
  for (const auto& write : Volume().LogOf(Op::kWrite)) EXPECT_EQ(write.size, kPayload);
  // The volume is asked on the record folder, never on the root.
  for (const auto& query : Volume().LogOf(Op::kQueryNtfsVolumeData)) {
    EXPECT_EQ(query.path, Folder());
  }
  EXPECT_THAT(LinesAt("INFO"),
              ElementsAre("File system records of C:\\: 512 overwritten, all free ones: True"));
  ExpectNothingLeft();
}

// The whole run with only the record phase: its total reaches the run's finish event.
TEST_F(RecordPhaseTest, TotalReachesTheRunsFinishEvent) {
  UseNtfs(256, -1);
  FreeSpaceWipeOptions options;
  options.OverwriteFreeSpace = false;
  options.OverwriteFileSystemRecords = true;
  ASSERT_TRUE(wiper_.WipeFreeSpace(Region(), EraseMethod::Nsa3, &options, Recorder()));
  const auto finish = EventsOf(Step::Finished, Phase::None);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].RecordBytesWritten, 256 * kPayload);
  // Only the first pass's pattern is written.
  EXPECT_EQ(Volume().Calls(Op::kWrite), 256);
  EXPECT_THAT(LinesAt("INFO"),
              ElementsAre("File system records of C:\\: 256 overwritten, all free ones: False"));
  ExpectNothingLeft();
}

// Full on index 300 after the table grew: 300 files, all free ones used.
TEST_F(RecordPhaseTest, FullVolumeEndsTheFill) {
  UseNtfs(1000, 260, /*capacity=*/300 * 4096);
  EXPECT_EQ(RunPhase(), PhaseResult::Done);
  EXPECT_THAT(LinesAt("INFO"),
              ElementsAre("File system records of C:\\: 300 overwritten, all free ones: True"));
  EXPECT_THAT(LinesAt("WARN"), IsEmpty());
  EXPECT_EQ(events_.back().ItemCurrent, 300);
  EXPECT_EQ(events_.back().ItemTotal, 300);
  EXPECT_FALSE(events_.back().IsError);
  ExpectNothingLeft();
}

// With the reserve for Windows on the system's volume: short names, a flush every 256th file,
// and a stop once the free space is down to the reserve.
TEST_F(RecordPhaseTest, KeepsTheReserveWithShortNames) {
  UseNtfs(1000, -1);
  Platform().system.system_directory = "C:\\Windows\\System32";
  Volume().ScriptAvailableBytes({int64_t{200} << 20, int64_t{64} << 20});
  EXPECT_EQ(RunPhase(/*keep_free=*/true), PhaseResult::Done);

  const auto creates = Volume().LogOf(Op::kCreateFillFile);
  ASSERT_EQ(creates.size(), 512u);
  EXPECT_EQ(creates[0].path, Folder() + "\\00000000.TNV");
  EXPECT_EQ(creates[255].path, Folder() + "\\000000FF.TNV");
  EXPECT_EQ(Volume().Calls(Op::kFlush), 2);
  EXPECT_THAT(LinesAt("INFO"),
              ElementsAre("File system records of C:\\: stopped after 512 files, 67108864 bytes "
                          "kept free for Windows",
                          "File system records of C:\\: 512 overwritten, all free ones: False"));
  EXPECT_EQ(events_.back().ItemTotal, 1000);
  ExpectNothingLeft();
}

// Without the switch no reserve is tested, whatever the free space.
TEST_F(RecordPhaseTest, NoReserveWithoutTheSwitch) {
  UseNtfs(600, -1);
  Platform().system.system_directory = "C:\\Windows\\System32";
  Volume().ScriptAvailableBytes({0, 0, 0});
  EXPECT_EQ(RunPhase(), PhaseResult::Done);
  EXPECT_EQ(Volume().Calls(Op::kGetDiskFreeSpaceEx), 0);
  EXPECT_EQ(Volume().Calls(Op::kCreateFillFile), 600);
}

// A stop at the progress event after 512 files: the total counts them, no line, no finish.
TEST_F(RecordPhaseTest, CancelledByTheCallback) {
  UseNtfs(1000, -1);
  answer = [](const EraseProgressData& e) { return e.ItemCurrent != 512; };
  EXPECT_EQ(RunPhase(), PhaseResult::Cancelled);
  EXPECT_EQ(wiper_.FileSystemRecordBytes, 512 * kPayload);
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_THAT(EventsOf(Step::Finished, Phase::FileSystemRecords), IsEmpty());
  ExpectNothingLeft();
}

// A record file that is refused stops the fill; the free records that are left unwritten make
// the phase fail with that failure instead of passing as done.
TEST_F(RecordPhaseTest, RefusedRecordFileFailsThePhase) {
  UseNtfs(1000, -1);
  Volume().FailOn(Op::kCreateFillFile, 11, FailureFromWin32(win32::kAccessDenied, "no {0} way"));
  EXPECT_EQ(RunPhase(), PhaseResult::Failed);
  EXPECT_THAT(LinesAt("WARN"),
              ElementsAre("File system records of C:\\: stopped after 10 files: no {0} way"));
  EXPECT_THAT(Sequence(),
              ElementsAre("Started/FileSystemRecords", "Progress/FileSystemRecords:E5"));
  EXPECT_EQ(wiper_.FileSystemRecordBytes, 10 * kPayload);
  ExpectNothingLeft();
}

// What the phase cannot start with ends it as failed, with one error event.
TEST_F(RecordPhaseTest, FailsWhenTheVolumeCannotBePrepared) {
  struct Case {
    const char* name;
    std::function<void(FakeVolumes&)> arrange;
    std::string error_line;  // the start of the one ERROR line, or empty for none
    int32_t code;
  };
  const std::vector<Case> cases = {
      {"no folder",
       [](FakeVolumes& v) {
         v.FailOn(Op::kCreateDirectory, 1, FailureFromWin32(win32::kWriteProtect, "read-only"));
       },
       "Failed to create temp directory on volume: C:\\", 19},
      {"no volume data", [](FakeVolumes& v) { v.ntfs_data = nullptr; }, "", 0},
      // A failure of a kind the fill does not expect is raised out of it.
      {"unexpected failure",
       [](FakeVolumes& v) {
         v.FailOn(Op::kCreateFillFile, 3, Failure(FailureKind::kNotSupported, "odd"));
       },
       "Error wiping filesystem records on region: C:\\", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseNtfs(1000, -1);
    events_.clear();
    c.arrange(Volume());
    std::vector<std::string> folders_at_error;
    answer = [&](const EraseProgressData& e) {
      if (e.IsError) folders_at_error = Volume().Folders();
      return true;
    };
    EXPECT_EQ(RunPhase(), PhaseResult::Failed);
    const auto errors = LinesAt("ERROR");
    if (c.error_line.empty()) {
      EXPECT_THAT(Lines(), IsEmpty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_THAT(errors[0], StartsWith(c.error_line));
    }
    EXPECT_THAT(Sequence(), ElementsAre("Started/FileSystemRecords",
                                        "Progress/FileSystemRecords:E" + std::to_string(c.code)));
    // An unexpected failure is reported only once the folder is gone.
    if (std::string(c.name) == "unexpected failure") {
      EXPECT_THAT(folders_at_error, IsEmpty());
    }
    ExpectNothingLeft();
  }
}

// A folder that cannot be removed leaves its record files on the volume: the phase fails, as
// the free-cluster phase does for a fill file that stays.
TEST_F(RecordPhaseTest, FolderThatStaysFailsThePhase) {
  UseNtfs(100, -1);
  Volume().FailOn(Op::kDeleteDirectoryTree, 1,
                  FailureFromWin32(win32::kSharingViolation, "in use"));
  EXPECT_EQ(RunPhase(), PhaseResult::Failed);
  const auto errors = LinesAt("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Failed to clean up temp directory: " + Folder()));
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(events_[events_.size() - 2].ProcessStep, Step::Finished);
  EXPECT_TRUE(events_.back().IsError);
  EXPECT_EQ(events_.back().ItemName, Folder());
  EXPECT_EQ(events_.back().Win32Error, static_cast<int32_t>(win32::kSharingViolation));
  EXPECT_THAT(Volume().Folders(), ElementsAre(Folder()));
}

// The record files still exist while the finish event is sent.
TEST_F(RecordPhaseTest, FilesExistDuringTheFinishEvent) {
  UseNtfs(20, -1);
  size_t files_at_finish = 0;
  answer = [&](const EraseProgressData& e) {
    if (e.ProcessStep == Step::Finished) files_at_finish = Volume().FilePaths().size();
    return true;
  };
  EXPECT_EQ(RunPhase(), PhaseResult::Done);
  EXPECT_EQ(files_at_finish, 20u);
  ExpectNothingLeft();
}

// Other file systems get the start and a finish with nothing done; no folder is made. The name
// is compared without regard to letter case.
TEST_F(RecordPhaseTest, OnlyNtfsIsFilled) {
  for (const char* name : {"FAT32", "exFAT", "ext4", "ntfs"}) {
    SCOPED_TRACE(name);
    FakeVolumes::Config config;
    config.file_system = name;
    UseVolume(config);
    Volume().UseMasterFileTable({.valid_data_length = 4 * 1024});
    events_.clear();
    EXPECT_EQ(RunPhase(), PhaseResult::Done);
    const bool ntfs = std::string(name) == "ntfs";
    EXPECT_EQ(Volume().Calls(Op::kCreateDirectory), ntfs ? 1 : 0);
    ASSERT_THAT(Sequence(), ElementsAre("Started/FileSystemRecords", "Finished/FileSystemRecords"));
    const EraseProgressData& finish = events_.back();
    EXPECT_EQ(finish.ItemCurrent, ntfs ? 4 : 0);
    EXPECT_EQ(finish.ItemTotal, ntfs ? 4 : 0);
    EXPECT_EQ(finish.Percent, 100);
    EXPECT_EQ(finish.RecordBytesWritten, ntfs ? 4 * kPayload : 0);
    if (!ntfs) {
      EXPECT_THAT(Lines(), IsEmpty());
    }
  }
}

// The record size sets the payload: 4,096 gives 3,624 bytes, 400 gives 1.
TEST_F(RecordPhaseTest, PayloadFollowsTheRecordSize) {
  for (const auto& [record, payload] : {std::pair{4096, 3624}, std::pair{400, 1}}) {
    UseVolume(FakeVolumes::Config{});
    Volume().UseMasterFileTable({.bytes_per_record = record, .valid_data_length = record * 3});
    EXPECT_EQ(RunPhase(), PhaseResult::Done);
    for (const auto& write : Volume().LogOf(Op::kWrite)) EXPECT_EQ(write.size, payload);
    EXPECT_EQ(Volume().Calls(Op::kWrite), 3);
  }
}

}  // namespace
}  // namespace tmnv::testing
