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
  // Free records with old content: `old` of them, taken one per file once `old_taken_after`
  // files exist; a negative `old` cannot be counted.
  int64_t old = 0;
  int64_t old_taken_after = 0;
  bool count_stopped = false;  // the progress asks to stop during every count
  // Expected
  int64_t files = 0;
  bool error = false, all_free_used = false, cancelled = false, kept_free = false,
       volume_full = false;
  int progress_calls = 0;
  int counts = 0;  // calls of the count of old free records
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
  int counts = 0;
  const auto count_left = [&](bool& stopped) -> std::optional<int64_t> {
    ++counts;
    if (c.count_stopped) {
      stopped = true;
      return std::nullopt;
    }
    if (c.old < 0) return std::nullopt;
    return std::max<int64_t>(0, c.old - std::max<int64_t>(0, created - c.old_taken_after));
  };

  const RecordFillResult r =
      FileSystemRecordFill::Run(read, create, c.most_files, progress, reserve, count_left);
  EXPECT_EQ(r.Files, c.files);
  EXPECT_EQ(r.Error != nullptr, c.error);
  EXPECT_EQ(r.AllFreeUsed, c.all_free_used);
  EXPECT_EQ(r.Cancelled, c.cancelled);
  EXPECT_EQ(r.KeptFree, c.kept_free);
  EXPECT_EQ(r.VolumeFull, c.volume_full);
  EXPECT_EQ(progress_calls, c.progress_calls);
  EXPECT_EQ(counts, c.counts);
}

constexpr int64_t kMft = 262144;
constexpr int64_t kGrown = kMft + 4096;

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFillRun,
    ::testing::Values(
        RunCase{.name = "MftUnreadable", .mft_lengths = {std::nullopt}, .most_files = 1000,
                .error = true},
        RunCase{.name = "NoFiles", .mft_lengths = {kMft}, .most_files = 0, .all_free_used = true,
                .counts = 1},
        // The record count limits the fill; 256 files ask the callback once. Before the table
        // grows nothing is counted; at the end the count decides.
        RunCase{.name = "RecordCountReached", .mft_lengths = {kMft}, .most_files = 256,
                .old = 3, .files = 256, .all_free_used = true, .progress_calls = 1, .counts = 1},
        RunCase{.name = "RecordCountReachedWithOldLeft", .mft_lengths = {kMft},
                .most_files = 256, .old = 10, .old_taken_after = 300, .files = 256,
                .progress_calls = 1, .counts = 1},
        // ntfs-3g: the table grows before the allocator comes back to the lower free records;
        // the fill goes on until they are taken.
        RunCase{.name = "GrownBeforeTheOldAreTaken", .mft_lengths = {kMft, kGrown},
                .most_files = 2000, .old = 7, .old_taken_after = 260, .files = 512,
                .all_free_used = true, .progress_calls = 2, .counts = 2},
        RunCase{.name = "GrownWithNothingLeft", .mft_lengths = {kMft, kGrown},
                .most_files = 1000, .files = 256, .all_free_used = true, .progress_calls = 1,
                .counts = 1},
        // Records the file system never hands out: the count stops falling and the fill gives
        // up after four checks, not at its bound.
        RunCase{.name = "StalledAfterGrowth", .mft_lengths = {kMft, kGrown},
                .most_files = 100000, .old = 5, .old_taken_after = 1000000, .files = 1280,
                .progress_calls = 5, .counts = 5},
        // Many old free records: the table is counted again only once enough files exist to
        // have taken all of them, not after every 256 files.
        RunCase{.name = "ManyOldTakenAtOnce", .mft_lengths = {kMft, kGrown},
                .most_files = 100000, .old = 5000, .old_taken_after = 256, .files = 5376,
                .all_free_used = true, .progress_calls = 21, .counts = 2},
        RunCase{.name = "ManyOldTakenLater", .mft_lengths = {kMft, kGrown},
                .most_files = 100000, .old = 5000, .old_taken_after = 3000, .files = 8192,
                .all_free_used = true, .progress_calls = 32, .counts = 3},
        RunCase{.name = "CountUnreadable", .mft_lengths = {kMft, kGrown}, .most_files = 100000,
                .old = -1, .files = 1024, .progress_calls = 4, .counts = 4},
        RunCase{.name = "FullAfterGrowth", .mft_lengths = {kMft, kMft, kGrown},
                .most_files = 1000, .volume_full_at = 300, .files = 300, .all_free_used = true,
                .progress_calls = 1, .counts = 1},
        // A full volume (its folder index needs a cluster) with old records left.
        RunCase{.name = "FullWithOldLeft", .mft_lengths = {kMft}, .most_files = 1000,
                .volume_full_at = 2, .old = 50, .old_taken_after = 1000, .files = 2,
                .volume_full = true, .counts = 1},
        RunCase{.name = "FailedAtEleventh", .mft_lengths = {kMft}, .most_files = 1000,
                .failed_at = 10, .files = 10, .error = true},
        RunCase{.name = "CancelledAt512", .mft_lengths = {kMft}, .most_files = 1000,
                .progress_false_at = 512, .files = 512, .cancelled = true, .progress_calls = 2},
        // The callback is asked before the count: a stop wins.
        RunCase{.name = "CancelBeatsTheCount", .mft_lengths = {kMft, kGrown}, .most_files = 1000,
                .progress_false_at = 256, .files = 256, .cancelled = true,
                .progress_calls = 1},
        // A stop heard while the table is counted ends the fill there, with no count.
        RunCase{.name = "StoppedDuringTheCountAfterGrowth", .mft_lengths = {kMft, kGrown},
                .most_files = 1000, .count_stopped = true, .files = 256, .cancelled = true,
                .progress_calls = 1, .counts = 1},
        RunCase{.name = "StoppedDuringTheCountAtAFullVolume", .mft_lengths = {kMft},
                .most_files = 1000, .volume_full_at = 2, .count_stopped = true, .files = 2,
                .cancelled = true, .counts = 1},
        RunCase{.name = "ReserveAt512", .mft_lengths = {kMft}, .most_files = 1000,
                .reserve_at = 300, .files = 512, .kept_free = true, .progress_calls = 2},
        // The count is made before the reserve is tested.
        RunCase{.name = "CountBeatsReserve", .mft_lengths = {kMft, kGrown}, .most_files = 1000,
                .reserve_at = 0, .files = 256, .all_free_used = true, .progress_calls = 1,
                .counts = 1}),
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
  // The table is asked of the volume's root, never through the record folder's name.
  for (const Op op : {Op::kQueryNtfsVolumeData, Op::kCountFreeFileRecords}) {
    for (const auto& query : Volume().LogOf(op)) EXPECT_EQ(query.path, "C:\\");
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
              ElementsAre("File system records of C:\\: 256 overwritten, all free ones: True"));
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

// How the fill ends decides the phase: only a count that finds no free record with old content
// (or the reserve for Windows) makes it done; every other end fails it and says why.
TEST_F(RecordPhaseTest, EndsDoneOnlyWhenNoOldRecordIsLeft) {
  struct Case {
    const char* name;
    FakeVolumes::MasterFileTable table;
    int64_t capacity;
    bool count_unreadable;
    // Expected
    PhaseResult result;
    int64_t files;
    std::string warn;  // what the WARN line says after "stopped after N files: ", if any
    int32_t code;      // of the error event
  };
  const std::vector<Case> cases = {
      // The table grows at 256 files before the 7 old records are handed out (at 260).
      {"taken after the table grew",
       {.valid_data_length = 1000 * 1024, .grows_after = 256, .holding_old = 7,
        .old_taken_after = 260},
       int64_t{1} << 30, false, PhaseResult::Done, 512, "", 0},
      {"old records out of reach",
       {.valid_data_length = 300 * 1024, .holding_old = 5, .old_taken_after = 1000},
       int64_t{1} << 30, false, PhaseResult::Failed, 300,
       "5 free file records still hold data of deleted files after 300 record files.", 0},
      // The folder's index needs a cluster the volume does not have.
      {"volume full first",
       {.valid_data_length = 1000 * 1024, .holding_old = 40, .old_taken_after = 1000},
       2 * 4096, false, PhaseResult::Failed, 2,
       "The volume has no room for another record file; 40 free file records still hold data "
       "of deleted files.",
       112},
      {"count unreadable", {.valid_data_length = 100 * 1024}, int64_t{1} << 30, true,
       PhaseResult::Failed, 100,
       "The free file records of the volume cannot be read, so whether any still holds data of "
       "deleted files is not known after 100 record files.",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumes::Config config;
    config.capacity = c.capacity;
    UseVolume(config);
    Volume().UseMasterFileTable(c.table);
    if (c.count_unreadable) Volume().free_records = nullptr;
    events_.clear();
    EXPECT_EQ(RunPhase(), c.result);
    const bool done = c.result == PhaseResult::Done;
    EXPECT_THAT(LinesAt("INFO"),
                ElementsAre("File system records of C:\\: " + std::to_string(c.files) +
                            " overwritten, all free ones: " + (done ? "True" : "False")));
    if (done) {
      EXPECT_THAT(LinesAt("WARN"), IsEmpty());
      EXPECT_EQ(events_.back().ProcessStep, Step::Finished);
    } else {
      EXPECT_THAT(LinesAt("WARN"),
                  ElementsAre("File system records of C:\\: stopped after " +
                              std::to_string(c.files) + " files: " + c.warn));
      EXPECT_EQ(Sequence().back(), "Progress/FileSystemRecords:E" + std::to_string(c.code));
    }
    ExpectNothingLeft();
  }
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

// The count of free records reads the whole table: a stop asked for between its reads ends
// the phase there, cancelled, with the record folder gone.
TEST_F(RecordPhaseTest, CancelledDuringTheCount) {
  UseNtfs(1000, 200);
  Volume().free_record_reads = 3;
  int answered = 0;
  answer = [&answered](const EraseProgressData& e) {
    return e.ProcessStep != Step::Progress || ++answered < 2;
  };
  EXPECT_EQ(RunPhase(), PhaseResult::Cancelled);
  // The fill's own progress at 256 files, then the count's first question.
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(Volume().Calls(FakeVolumes::Op::kCountFreeFileRecords), 1);
  EXPECT_EQ(wiper_.FileSystemRecordBytes, 256 * kPayload);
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
      {"unexpected failure of a file",
       [](FakeVolumes& v) {
         v.FailOn(Op::kCreateFillFile, 3, Failure(FailureKind::kNotSupported, "odd"));
       },
       "Error wiping filesystem records on region: C:\\", 0},
      // The folder is held from its making: a hold that fails is a folder not made.
      {"hold that fails",
       [](FakeVolumes& v) {
         v.FailOn(Op::kTryHold, 1, Failure(FailureKind::kNotSupported, "odd"));
       },
       "Failed to create temp directory on volume: C:\\", 0},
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
    if (std::string(c.name).starts_with("unexpected")) {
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
