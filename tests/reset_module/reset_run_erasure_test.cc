/*
 * Tests ResetRun's erasure step against in-memory fakes. ProgressLog turns engine progress events
 * into throttled log lines and collects error texts into the result; EraseFreeSpace checks the
 * volume, removes leftovers of earlier runs, runs the engine, TRIMs for SSD orders and fills the
 * ResetResult. FakeVolumes records each volume operation and can fail or answer chosen ones;
 * FakePlatform carries it with fake files and registry. Lines are compared without their time
 * stamp, and tests that need the process log point Internals::SetLog at a log of their own.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "erasure_engine/progress.h"
#include "module_log/module_log.h"
#include "reset_module/reset_result.h"
#include "reset_module/reset_run.h"
#include "support/fake_platform.h"
#include "support/fake_volumes.h"
#include "support/temp_folder.h"
#include "platform/platform.h"
#include "platform/stop_request.h"
#include <dirent.h>

namespace tmnv::testing {
namespace {

using Step = EraseProgressData::ProcessingStep;
using Phase = EraseProgressData::FreeSpacePhase;
using Op = FakeVolumes::Op;

// UtcTime counts 100 ns ticks, so one second is 10'000'000 ticks.
constexpr int64_t kSecond = 10'000'000;
// Key whose DisableDeleteNotification value SSD orders read, and change to 0 only in WinRE.
constexpr char kFileSystemKey[] = R"(SYSTEM\CurrentControlSet\Control\FileSystem)";
// Its presence is what makes a run count as being in WinRE.
constexpr char kMiniNt[] = R"(SYSTEM\CurrentControlSet\Control\MiniNT)";

// The text of each line after its time stamp: "LEVEL text".
std::vector<std::string> Texts(const ModuleLog& log) {
  std::vector<std::string> texts;
  // The stamp and its space take 21 characters; what is left starts with a level padded to five
  // letters, so "INFO  " and "WARN  " both take six.
  for (const std::string& line : log.Lines()) texts.push_back(line.substr(21));
  return texts;
}

bool HasLine(const ModuleLog& log, const std::string& prefix) {
  for (const std::string& text : Texts(log)) {
    // rfind from position 0 only matches at the start, so this tests for a prefix.
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A progress event of one phase; pass 1 of 3 unless given.
EraseProgressData Progress(Phase phase, int32_t percent, int32_t pass = 1, int32_t passes = 3) {
  EraseProgressData event;
  event.ProcessStep = Step::Progress;
  event.Phase = phase;
  event.Percent = percent;
  event.Pass = pass;
  event.PassCount = passes;
  return event;
}

// An error event is a Progress step with IsError set and a Win32 code, and carries no percentage.
EraseProgressData Error(Phase phase, std::string item, int32_t code) {
  EraseProgressData event;
  event.ProcessStep = Step::Progress;
  event.Phase = phase;
  event.ItemName = std::move(item);
  event.IsError = true;
  event.Win32Error = code;
  return event;
}

// --- Progress log -----------------------------------------------------------------------------

class ProgressLogTest : public ::testing::Test {
 protected:
  // Sends each event at its time (ticks after the start) and returns the lines written.
  std::vector<std::string> Play(const std::vector<std::pair<int64_t, EraseProgressData>>& events) {
    // The throttle's clock reads now_, which the loop moves before each event, so each event is
    // judged at its scripted time.
    ResetRun::ProgressLog progress(log_, [this] { return now_; });
    for (const auto& [at, event] : events) {
      // Event times are ticks after start_: 1 * kSecond is one second later.
      now_ = UtcTime(start_.Ticks() + at);
      // Report is expected to return true for every event played here.
      EXPECT_TRUE(progress.Report(event, result_));
    }
    return Texts(log_);
  }

  FakePlatform fake_;  // keeps the lines off the console
  const UtcTime start_ = UtcTime::FromParts(2026, 3, 1, 14, 0, 0);
  UtcTime now_;
  // The log stamps its lines with the same now_; Texts strips the stamp anyway.
  ModuleLog log_{[this] { return now_; }};
  ResetResult result_;
};

// Within a phase a line is written only once the percentage has risen by 5 or more since the last
// line: from 0, the 3 and 4 are dropped, 5 gives a line, 9 none, 10 again. The Started event gives
// the None line with pass 0/0.
TEST_F(ProgressLogTest, OneLinePerFivePointsWithinAPhase) {
  EraseProgressData start;
  start.ProcessStep = Step::Started;
  EXPECT_EQ(Play({{0, start},
                  {1 * kSecond, Progress(Phase::FreeSpace, 0)},
                  {2 * kSecond, Progress(Phase::FreeSpace, 3)},
                  {3 * kSecond, Progress(Phase::FreeSpace, 4)},
                  {4 * kSecond, Progress(Phase::FreeSpace, 5)},
                  {5 * kSecond, Progress(Phase::FreeSpace, 9)},
                  {6 * kSecond, Progress(Phase::FreeSpace, 10)},
                  // A phase change always gives a line, even at a lower percentage.
                  {7 * kSecond, Progress(Phase::FileSystemRecords, 0, 1, 1)}}),
            (std::vector<std::string>{
                "INFO  None 0 %, pass 0/0",
                "INFO  FreeSpace 0 %, pass 1/3",
                "INFO  FreeSpace 5 %, pass 1/3",
                "INFO  FreeSpace 10 %, pass 1/3",
                "INFO  FileSystemRecords 0 %, pass 1/1",
            }));
}

// A later pass starting low is compared with the last line of the earlier pass, so it stays silent
// until 600 seconds after that line. Here the last line is at 10 s, 100 % at 11 s gives none (only
// 4 above 96), and the first new line comes at 610 s, after which 34 gives none and 35 one.
TEST_F(ProgressLogTest, ANewPassWaitsTenMinutesAfterTheLastLine) {
  const int64_t last_line = 10 * kSecond;
  EXPECT_EQ(Play({{0, Progress(Phase::FreeSpace, 90)},
                  {last_line, Progress(Phase::FreeSpace, 96)},
                  {11 * kSecond, Progress(Phase::FreeSpace, 100)},
                  // Pass 2 starts again low: compared with 96 % it gives no line...
                  {20 * kSecond, Progress(Phase::FreeSpace, 0, 2)},
                  {300 * kSecond, Progress(Phase::FreeSpace, 50, 2)},
                  {last_line + 600 * kSecond - 1, Progress(Phase::FreeSpace, 99, 2)},
                  // ...until ten minutes have passed since that line.
                  {last_line + 600 * kSecond, Progress(Phase::FreeSpace, 30, 2)},
                  // From there the pass is compared with its own percentage.
                  {last_line + 601 * kSecond, Progress(Phase::FreeSpace, 34, 2)},
                  {last_line + 602 * kSecond, Progress(Phase::FreeSpace, 35, 2)}}),
            (std::vector<std::string>{
                "INFO  FreeSpace 90 %, pass 1/3",
                "INFO  FreeSpace 96 %, pass 1/3",
                "INFO  FreeSpace 30 %, pass 2/3",
                "INFO  FreeSpace 35 %, pass 2/3",
            }));
}

// Each error event gives its line at once, and the following progress is still compared with the
// last progress line, not with the error: 3 after 0 gives none, 5 does. Code 112 prints as
// 0x00000070.
TEST_F(ProgressLogTest, ErrorEventsAreNeverThrottledAndLeaveTheThrottleAlone) {
  EXPECT_EQ(Play({{0, Progress(Phase::FreeSpace, 0)},
                  {1, Error(Phase::FreeSpace, "C:\\", 112)},
                  {2, Error(Phase::FreeSpace, "C:\\", 112)},
                  {3, Progress(Phase::FreeSpace, 3)},
                  {4, Error(Phase::ClusterTips, "", Win32Error::NotOnThisFileSystem)},
                  {5, Progress(Phase::FreeSpace, 5)}}),
            (std::vector<std::string>{
                "INFO  FreeSpace 0 %, pass 1/3",
                "WARN  FreeSpace: C:\\ error 0x00000070",
                "WARN  FreeSpace: C:\\ error 0x00000070",
                "INFO  ClusterTips:  error 0x20000984 (not on this file system)",
                "INFO  FreeSpace 5 %, pass 1/3",
            }));
  // Only the WARN errors are collected, without their level; the INFO error for ClusterTips is
  // not.
  EXPECT_EQ(result_.Errors, (std::vector<std::string>{"FreeSpace: C:\\ error 0x00000070",
                                                      "FreeSpace: C:\\ error 0x00000070"}));
}

// Codes print as eight hex digits: 5 as 0x00000005 and -1 as its 32-bit pattern 0xFFFFFFFF. Braces
// in an item name are printed as they stand.
TEST_F(ProgressLogTest, ErrorTexts) {
  struct Case {
    EraseProgressData event;
    std::string line;
    bool collected;
  };
  const Case cases[] = {
      {Error(Phase::ClusterTips, "", Win32Error::NotOnThisFileSystem),
       "INFO  ClusterTips:  error 0x20000984 (not on this file system)", false},
      // Braces of a path are the path's, not placeholders.
      {Error(Phase::ClusterTips, "C:\\a{0}b}", 5), "WARN  ClusterTips: C:\\a{0}b} error 0x00000005",
       true},
      {Error(Phase::None, "C:\\", 0), "WARN  None: C:\\ error 0x00000000", true},
      // A failure without a Windows code names its cause in place of the code 0.
      {[] {
         EraseProgressData event = Error(Phase::FileSystemRecords, "C:\\", 0);
         event.ErrorMessage = "The free file records of the volume cannot be read.";
         return event;
       }(),
       "WARN  FileSystemRecords: C:\\: The free file records of the volume cannot be read.", true},
      {Error(Phase::FileSystemRecords, "C:\\", -1),
       "WARN  FileSystemRecords: C:\\ error 0xFFFFFFFF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ModuleLog log;
    ResetResult result;
    // A fixed clock: with a single event the throttle plays no part.
    ResetRun::ProgressLog progress(log, [] { return UtcTime(); });
    EXPECT_TRUE(progress.Report(c.event, result));
    ASSERT_EQ(Texts(log), std::vector<std::string>{c.line});
    if (c.collected) {
      // The collected text is the line without its six-character level prefix.
      EXPECT_EQ(result.Errors, std::vector<std::string>{c.line.substr(6)});
    } else {
      EXPECT_TRUE(result.Errors.empty());
    }
  }
}

// The Finished event of phase None gives no line after the 100 % line yet sets both totals; the
// later Finished event of FreeSpace gives the second line as a phase change but does not replace
// the totals.
TEST_F(ProgressLogTest, TheRunEndEventCarriesTheTotalsEvenWithoutALine) {
  EraseProgressData almost = Progress(Phase::None, 100, 3, 3);
  EraseProgressData end = almost;
  end.ProcessStep = Step::Finished;
  end.BytesWritten = 123456789;
  end.RecordBytesWritten = 4096;
  EraseProgressData phase_end = end;
  phase_end.Phase = Phase::FreeSpace;
  phase_end.BytesWritten = 1;
  phase_end.RecordBytesWritten = 2;

  EXPECT_EQ(Play({{0, almost}, {1, end}, {2, phase_end}}).size(), 2u);
  EXPECT_EQ(result_.FreeSpaceBytes, 123456789);
  EXPECT_EQ(result_.FileSystemRecordBytes, 4096);
}

// --- The erasure step on an in-memory volume --------------------------------------------------

class EraseFreeSpaceTest : public ::testing::Test {
 protected:
  // Default volume: FAT32 with a capacity of 4 << 20, that is 4'194'304 bytes.
  EraseFreeSpaceTest() { UseVolume(FakeVolumes::Config{.file_system = "FAT32", .capacity = 4 << 20}); }
  // Unhooks the process log, which some tests point at log_, before log_ goes away.
  ~EraseFreeSpaceTest() override { Internals::SetLog(nullptr); }

  // The old FakePlatform is reset before the volumes are replaced, so it never holds a pointer to
  // a FakeVolumes that is gone.
  void UseVolume(const FakeVolumes::Config& config) {
    fake_.reset();
    volumes_ = std::make_unique<FakeVolumes>(config);
    fake_ = std::make_unique<FakePlatform>(platform::Platform{.volumes = volumes_.get()});
    fake_->files.AddRoot(config.root);
  }

  // Runs EraseFreeSpace with errors_before already in the result, as errors of earlier steps would
  // be.
  ResetResult Erase(const std::string& volume) {
    ResetRun run("X:\\Sources\\", log_, false);
    ResetResult result;
    result.Errors = errors_before;
    run.EraseFreeSpace(volume, order, result);
    return result;
  }

  // Sum of the byte counts of the file-level TRIM calls the volume received.
  int64_t TrimmedOnVolume() const {
    int64_t bytes = 0;
    // Each record of a file-level TRIM carries the byte count it asked for.
    for (const FakeVolumes::Record& r : volumes_->LogOf(Op::kFileLevelTrim)) bytes += r.size;
    return bytes;
  }

  // The order each test starts from; tests that need an SSD order set IsSsd themselves.
  ResetJob order = [] {
    ResetJob job;
    job.EraseMethod = 0;  // Zeros
    return job;
  }();
  std::vector<std::string> errors_before;
  std::unique_ptr<FakeVolumes> volumes_;
  std::unique_ptr<FakePlatform> fake_;
  ModuleLog log_;
};

// Each unusable volume ends as VolumeNotAvailable with one ERROR line and no other result member
// filled. The suffix shows the exception kind and, for a Win32 code, the HRESULT 0x8007 followed
// by the code: 21 is 0x15, giving 0x80070015.
TEST_F(EraseFreeSpaceTest, AVolumeThatCannotBeExaminedIsNotErased) {
  struct Case {
    std::string volume;
    std::function<void(FakeVolumes&)> script;
    std::string suffix;  // how the failure shows in the ERROR line
  };
  const Case cases[] = {
      {"\\\\srv\\share", nullptr, "(ArgumentException: "},
      {"", nullptr, "(ArgumentException: "},
      {"1:\\", nullptr, "(ArgumentException: "},
      {"/mnt/windows", nullptr, "(IOException: "},
      {"Q:\\", nullptr, "(DirectoryNotFoundException: "},
      {"C:\\", [](FakeVolumes& v) { v.FailOn(Op::kFileSystemName, 0, FailureFromWin32(21, "x")); },
       "(IOException: x, HRESULT 0x80070015)"},
      {"C:\\", [](FakeVolumes& v) { v.ScriptAvailableBytes({std::nullopt}); }, "(IOException: "},
      {"C:\\",
       [](FakeVolumes& v) {
         v.FailOn(Op::kGetDiskFreeSpaceEx, 0, Failure(FailureKind::kAccessDenied, "no"));
       },
       "(UnauthorizedAccessException: no"},
      // Rights the erasure takes and this process lacks: nothing of the volume is touched.
      {"C:\\",
       [](FakeVolumes& v) {
         v.FailOn(Op::kCheckEraseRights, 0,
                  FailureFromWin32(win32::kAccessDenied, "lacks x; run it as root."));
       },
       "(UnauthorizedAccessException: lacks x; run it as root., HRESULT 0x80070005)"},
  };
  // SSD order with MiniNT present and notification off: the registry would be read and written had
  // the check passed, so its silence shows the stop came first.
  order.IsSsd = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    UseVolume(FakeVolumes::Config{});
    fake_->registry.AddKey(kMiniNt);
    fake_->registry.SetDword(kFileSystemKey, "DisableDeleteNotification", 1);
    if (c.script) c.script(*volumes_);
    ModuleLog log;
    ResetRun run("X:\\Sources\\", log, false);
    ResetResult result;

    run.EraseFreeSpace(c.volume, order, result);

    EXPECT_EQ(result.Status, ResetStatus::VolumeNotAvailable);
    EXPECT_EQ(result.FileSystem, std::nullopt);
    EXPECT_EQ(result.Method, std::nullopt);
    EXPECT_EQ(result.VolumeSizeBytes, std::nullopt);
    EXPECT_EQ(result.DeleteNotificationOn, std::nullopt);
    const std::vector<std::string> texts = Texts(log);
    ASSERT_EQ(texts.size(), 1u);
    const std::string line = "ERROR The Windows volume " + c.volume +
                             " cannot be opened; the free space is not overwritten " + c.suffix;
    // Only the start is fixed; the message after the kind differs by case.
    EXPECT_EQ(texts[0].rfind(line, 0), 0u) << texts[0];
    // No engine call, no sweep of leftovers and no look at the delete-notification setting.
    for (const FakeVolumes::Record& r : volumes_->Log()) {
      EXPECT_TRUE(r.op == Op::kFileSystemName || r.op == Op::kGetDiskFreeSpaceEx ||
                  r.op == Op::kCheckEraseRights)
          << static_cast<int>(r.op);
    }
    for (const std::string& call : fake_->files.Calls()) {
      EXPECT_FALSE(call.starts_with("ListDirectory")) << call;
    }
    EXPECT_TRUE(fake_->registry.Opened().empty());
    EXPECT_TRUE(fake_->registry.Writes().empty());
  }
}

// Only the failure kinds the volume check expects are turned into VolumeNotAvailable; an
// InvalidOperation failure leaves EraseFreeSpace.
TEST_F(EraseFreeSpaceTest, AFailureOfAnotherKindIsNotCaught) {
  volumes_->FailOn(Op::kFileSystemName, 0, Failure(FailureKind::kInvalidOperation, "x"));
  EXPECT_THROW(Erase("C:\\"), Failure);
}

TEST_F(EraseFreeSpaceTest, TheDriveIsTakenFromTheVolumeText) {
  struct Case {
    std::string volume;
    std::string root;
  };
  const Case cases[] = {{"C", "C:\\"},
                        {"C:", "C:\\"},
                        {"C:\\Windows\\System32", "C:\\"},
                        {"C:Windows", "C:\\"},
                        {"C:/Windows", "C:\\"},
                        {"c", "c:\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    UseVolume(FakeVolumes::Config{.root = c.root, .file_system = "FAT32", .capacity = 1 << 20});
    ModuleLog log;
    ResetRun run("X:\\Sources\\", log, false);
    ResetResult result;
    run.EraseFreeSpace(c.volume, order, result);
    EXPECT_EQ(result.Status, ResetStatus::Completed);
    EXPECT_TRUE(HasLine(log, "INFO  Overwriting the free space of " + c.root + " (FAT32, "))
        << Texts(log)[0];
  }
}

// A non-SSD order: the engine runs every phase with Zeros, there is no TRIM of any kind and the
// registry is never opened.
TEST_F(EraseFreeSpaceTest, HddOrder) {
  Internals::SetLog(&log_);
  // Read before the erasure: the count logged and returned as written is the free space before
  // filling.
  const int64_t free = volumes_->FreeBytes();
  const int64_t total = volumes_->TotalBytes();

  const ResetResult result = Erase("C:\\");

  EXPECT_EQ(result.Status, ResetStatus::Completed);
  EXPECT_EQ(result.FileSystem, "FAT32");
  EXPECT_EQ(result.VolumeSizeBytes, total);
  EXPECT_EQ(result.Method, "Zeros");
  EXPECT_EQ(result.FreeSpaceBytes, free);
  EXPECT_EQ(result.FileSystemRecordBytes, 0);
  // Both TRIM members stay null for a non-SSD order.
  EXPECT_EQ(result.DeleteNotificationOn, std::nullopt);
  EXPECT_EQ(result.FileLevelTrimBytes, std::nullopt);
  EXPECT_TRUE(result.Errors.empty());
  const std::vector<std::string> texts = Texts(log_);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "INFO  Overwriting the free space of C:\\ (FAT32, " + std::to_string(free) +
                          " of " + std::to_string(total) + " bytes free) with Zeros");
  EXPECT_TRUE(HasLine(log_, "INFO  None 0 %, pass 0/0"));
  // On FAT32 the ClusterTips phase reports it does not apply; that is an INFO line and not
  // collected, so Errors stays empty.
  EXPECT_TRUE(HasLine(log_, "INFO  ClusterTips:  error 0x20000984 (not on this file system)"));
  EXPECT_FALSE(HasLine(log_, "INFO  TRIM"));
  EXPECT_EQ(volumes_->Calls(Op::kTrimDeletedClusters), 0);
  // Every phase was switched on: the record phase ran (and finished at once off NTFS).
  EXPECT_TRUE(HasLine(log_, "INFO  FileSystemRecords "));
  EXPECT_EQ(volumes_->Calls(Op::kFileLevelTrim), 0);
  EXPECT_TRUE(fake_->registry.Opened().empty());
}

// Outside WinRE the off setting is only reported and left as it is; file-level TRIM over the fill
// files still runs and its byte count goes into the result.
TEST_F(EraseFreeSpaceTest, SsdOrderOutsideWinReWithDeleteNotificationOff) {
  Internals::SetLog(&log_);
  order.IsSsd = true;
  fake_->registry.SetDword(kFileSystemKey, "DisableDeleteNotification", 1);

  const ResetResult result = Erase("C:\\");

  EXPECT_EQ(result.Status, ResetStatus::Completed);
  EXPECT_EQ(result.DeleteNotificationOn, false);
  // Still 1: only a run in WinRE changes the setting.
  EXPECT_EQ(fake_->registry.Dword(kFileSystemKey, "DisableDeleteNotification"), 1u);
  // File-level TRIM still ran over the fill files of the last pass.
  EXPECT_GT(TrimmedOnVolume(), 0);
  EXPECT_EQ(result.FileLevelTrimBytes, TrimmedOnVolume());
  const std::vector<std::string> texts = Texts(log_);
  EXPECT_TRUE(texts[0].ends_with(" bytes free) with Zeros, then TRIM (SSD)")) << texts[0];
  EXPECT_EQ(texts[1], "WARN  NTFS delete notification (TRIM) is off");
  EXPECT_TRUE(HasLine(log_, "INFO  TRIM of the overwritten free space (1 files)"));
  EXPECT_TRUE(HasLine(log_, "INFO  " + std::to_string(TrimmedOnVolume()) +
                                " bytes trimmed with file-level TRIM"));
}

// In WinRE the setting is written back to 0 and DeleteNotificationOn reports true.
TEST_F(EraseFreeSpaceTest, SsdOrderInWinReSwitchesDeleteNotificationOn) {
  order.IsSsd = true;
  fake_->registry.AddKey(kMiniNt);
  fake_->registry.SetDword(kFileSystemKey, "DisableDeleteNotification", 1);

  const ResetResult result = Erase("C:\\");

  EXPECT_EQ(result.DeleteNotificationOn, true);
  EXPECT_EQ(fake_->registry.Dword(kFileSystemKey, "DisableDeleteNotification"), 0u);
  EXPECT_EQ(result.Status, ResetStatus::Completed);
}

// File-level TRIM answer 0 records the bytes the volume got; 50 records none and no error; 87
// records 0 bytes and an error, which makes the run CompletedWithErrors.
TEST_F(EraseFreeSpaceTest, TrimOutcomeInTheResult) {
  struct Case {
    std::string name;
    uint32_t answer;
    std::optional<int64_t> bytes;  // -1: what the volume received
    std::vector<std::string> errors;
    ResetStatus status;
    bool bytes_line;
  };
  const Case cases[] = {
      {"trimmed", 0, -1, {}, ResetStatus::Completed, true},
      {"storage does not take it", 50, std::nullopt, {}, ResetStatus::Completed, false},
      {"failed", 87, 0, {"TRIM failed for 1 files (error 87)"}, ResetStatus::CompletedWithErrors,
       true},
  };
  order.IsSsd = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseVolume(FakeVolumes::Config{.file_system = "FAT32", .capacity = 4 << 20});
    // A non-zero answer is what the volume returns for the file-level TRIM.
    if (c.answer != 0) volumes_->AnswerOn(Op::kFileLevelTrim, 0, c.answer);
    ModuleLog log;
    Internals::SetLog(&log);
    ResetRun run("X:\\Sources\\", log, false);
    ResetResult result;

    run.EraseFreeSpace("C:\\", order, result);

    Internals::SetLog(nullptr);
    EXPECT_EQ(result.FileLevelTrimBytes, c.bytes == -1 ? TrimmedOnVolume() : c.bytes);
    EXPECT_EQ(result.Errors, c.errors);
    EXPECT_EQ(result.Status, c.status);
    // A "bytes trimmed" line appears only where bytes were recorded, so the failed case logs "0
    // bytes trimmed".
    EXPECT_EQ(HasLine(log, "INFO  " + std::to_string(result.FileLevelTrimBytes.value_or(0)) +
                               " bytes trimmed with file-level TRIM"),
              c.bytes_line);
    // The fill files are gone whatever TRIM answered.
    for (const std::string& path : volumes_->FilePaths()) {
      EXPECT_EQ(path.find(".tmnv_"), std::string::npos) << path;
    }
  }
}

// After the engine the volume is asked to release what the deleted fill files freed, where the
// result counts on a TRIM; a volume that refuses takes the claim of a TRIM away.
TEST_F(EraseFreeSpaceTest, TheFreedClustersAreReleasedOrNoTrimIsClaimed) {
  // The release after the engine is asked for only when a TRIM is counted on: file-level TRIM
  // answered 0, or it answered 50 with delete notification on. With the setting off and file-level
  // TRIM not taken, nothing is asked.
  struct Case {
    std::string name;
    uint32_t file_level;  // answer of file-level TRIM
    bool notification_off;
    platform::FreedClustersTrim release;  // answer of the release after the engine
    int calls;
    bool file_level_bytes;
    std::optional<bool> notification;
    std::string line;
    bool bytes_line;  // "N bytes trimmed with file-level TRIM"
  };
  // A default FreedClustersTrim stands for a release the volume took.
  const platform::FreedClustersTrim released;
  // Refused with code 50 and no reason, so the line names the volume as the one refusing.
  const platform::FreedClustersTrim refused = platform::FreedClustersTrim::Refused(50);
  const Case cases[] = {
      {"file-level TRIM, released", 0, false, released, 1, true, true,
       "INFO  The clusters the fill files freed on C:\\ are released with TRIM", true},
      {"delete notification, released", 50, false, released, 1, false, true,
       "INFO  The clusters the fill files freed on C:\\ are released with TRIM", false},
      {"delete notification, refused", 50, false, refused, 1, false, false,
       "WARN  No TRIM reached the storage of C:\\: the volume refused it (error 50); the "
       "clusters the fill files freed are not released",
       false},
      {"file-level TRIM, refused", 0, false, refused, 1, false, false,
       "WARN  No TRIM reached the storage of C:\\", false},
      // A volume whose TRIM could reach live data is sent none, and no TRIM is claimed.
      {"withheld", 50, false, platform::FreedClustersTrim::Withheld("its TRIM is unsafe"), 1, false,
       false,
       "WARN  No TRIM was sent to the storage of C:\\: its TRIM is unsafe; the clusters the "
       "fill files freed are not released",
       false},
      // The volume would take it; the process lacks the right, and the line says which.
      {"refused for a missing right", 0, false,
       platform::FreedClustersTrim::Refused(5, "this process lacks CAP_SYS_ADMIN"), 1, false, false,
       "WARN  No TRIM reached the storage of C:\\: this process lacks CAP_SYS_ADMIN (error 5); "
       "the clusters the fill files freed are not released",
       false},
      {"nothing counted on", 50, true, released, 0, false, false, "", false},
  };
  order.IsSsd = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseVolume(FakeVolumes::Config{.file_system = "FAT32", .capacity = 4 << 20});
    if (c.file_level != 0) volumes_->AnswerOn(Op::kFileLevelTrim, 0, c.file_level);
    volumes_->trim_answer = c.release;
    if (c.notification_off) {
      fake_->registry.SetDword(kFileSystemKey, "DisableDeleteNotification", 1);
    }
    ModuleLog log;
    ResetRun run("X:\\Sources\\", log, false);
    ResetResult result;

    run.EraseFreeSpace("C:\\", order, result);

    // ASSERT, since the checks below read the last log record, which only exists when the release
    // was asked.
    ASSERT_EQ(volumes_->Calls(Op::kTrimDeletedClusters), c.calls);
    if (c.calls > 0) {
      // After the fill files are gone.
      EXPECT_EQ(volumes_->Log().back().op, Op::kTrimDeletedClusters);
      EXPECT_EQ(volumes_->Log().back().path, "C:\\");
    }
    // A refused or withheld release also drops the file-level byte count, as the "file-level TRIM,
    // refused" case shows.
    EXPECT_EQ(result.FileLevelTrimBytes.has_value(), c.file_level_bytes);
    EXPECT_EQ(result.DeleteNotificationOn, c.notification);
    if (!c.line.empty()) {
      EXPECT_TRUE(HasLine(log, c.line)) << Texts(log).back();
    }
    bool bytes_line = false;
    for (const std::string& text : Texts(log)) {
      // Checked over all lines, since the byte line must be absent in most cases.
      bytes_line |= text.ends_with(" bytes trimmed with file-level TRIM");
    }
    EXPECT_EQ(bytes_line, c.bytes_line);
    // A volume that takes no TRIM is no error of the erasure.
    EXPECT_EQ(result.Status, ResetStatus::Completed);
  }
}

// Errors from before the erasure alone make the status CompletedWithErrors although the erasure
// itself succeeded.
TEST_F(EraseFreeSpaceTest, ErrorsCollectedBeforeMakeTheRunCompleteWithErrors) {
  errors_before = {"Windows.old: 3 entries could not be deleted"};
  const ResetResult result = Erase("C:\\");
  EXPECT_EQ(result.Status, ResetStatus::CompletedWithErrors);
  EXPECT_GT(result.FreeSpaceBytes, 0);
  EXPECT_EQ(result.Errors, errors_before);
}

// Method 9 is unknown: the result and the first line name it by its number, the engine fails
// before making any fill file, and the failure is collected.
TEST_F(EraseFreeSpaceTest, AnUnknownMethodIsNamedByItsNumberAndFails) {
  Internals::SetLog(&log_);
  order.EraseMethod = 9;

  const ResetResult result = Erase("C:\\");

  EXPECT_EQ(result.Method, "9");
  EXPECT_TRUE(Texts(log_)[0].ends_with(" bytes free) with 9")) << Texts(log_)[0];
  // The argument failure carries no Windows code: its message names the cause.
  const std::string error =
      "None: C:\\: Unknown erase method. (Parameter 'method') Actual value was 9.";
  EXPECT_TRUE(HasLine(log_, "WARN  " + error));
  EXPECT_EQ(result.Errors, std::vector<std::string>{error});
  EXPECT_EQ(result.Status, ResetStatus::CompletedWithErrors);
  // Nothing was written, so the free space total stays 0.
  EXPECT_EQ(result.FreeSpaceBytes, 0);
  EXPECT_EQ(volumes_->Calls(Op::kCreateFillFile), 0);
}

// A phase that fails after it wrote sends no run-end event: the totals are still what the
// engine wrote, so that the result and the record do not say that nothing was overwritten.
TEST_F(EraseFreeSpaceTest, AFailedPhaseKeepsTheBytesItWrote) {
  // The free space total must equal the whole capacity, 4'194'304 bytes, in both cases.
  const int64_t capacity = 4 << 20;
  const struct {
    const char* name;
    FakeVolumes::Config volume;
    FakeVolumes::MasterFileTable table;
    std::string error;  // how the one error text begins
    bool record_bytes;
  } cases[] = {
      {"free space kept for another owner",
       {.file_system = "FAT32", .capacity = capacity, .kept_bytes = 1 << 20,
        .kept_for = "kept for user 1000"},
       {}, "FreeSpace: C:\\ error ", false},
      {"free records out of reach",
       {.file_system = "NTFS", .capacity = capacity},
       {.valid_data_length = 300 * 1024, .holding_old = 5, .old_taken_after = 1000},
       "FileSystemRecords: C:\\: 5 free file records still hold data of deleted files", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseVolume(c.volume);
    // The FAT32 case gets an empty table.
    volumes_->UseMasterFileTable(c.table);

    const ResetResult result = Erase("C:\\");

    EXPECT_EQ(result.Status, ResetStatus::CompletedWithErrors);
    ASSERT_EQ(result.Errors.size(), 1u);
    EXPECT_TRUE(result.Errors[0].starts_with(c.error)) << result.Errors[0];
    // The bytes written before the phase failed still count.
    EXPECT_EQ(result.FreeSpaceBytes, capacity);
    if (c.record_bytes) {
      EXPECT_GT(result.FileSystemRecordBytes, 0);
    } else {
      EXPECT_EQ(result.FileSystemRecordBytes, 0);
    }
  }
}

// --- Stop signals and leftovers --------------------------------------------------------------

class StopSignalTest : public EraseFreeSpaceTest {
 protected:
  // Clears any pending stop so that no later test sees one.
  ~StopSignalTest() override { platform::stop_request::SetForTesting(0); }
};

// A stop noticed while the first fill file is made, or once the last pass filled the volume
// (as its fill files are deleted): the engine's cancel path runs, and the bytes written
// before the stop was noticed count all the same, in the result and so in the record.
TEST_F(StopSignalTest, ASignalDuringTheErasureStopsTheEngineAndKeepsWhatItWrote) {
  // The stop is marked before the first fill file is created, or before the first delete of a fill
  // file.
  for (const Op at : {Op::kCreateFillFile, Op::kDeleteFile}) {
    SCOPED_TRACE(static_cast<int>(at));
    UseVolume(FakeVolumes::Config{.file_system = "FAT32", .capacity = 4 << 20});
    ModuleLog log;
    Internals::SetLog(&log);
    const int64_t free = volumes_->FreeBytes();
    // Runs before each volume operation; marking the stop at the chosen one makes the engine
    // notice it mid-erasure.
    volumes_->before = [at](Op op, const std::string&) {
      if (op == at) platform::stop_request::SetForTesting(SIGTERM);
    };
    ResetRun run("X:\\Sources\\", log, false);
    ResetResult result;

    run.EraseFreeSpace("C:\\", order, result);

    Internals::SetLog(nullptr);
    // Cleared at once so the next iteration starts with no pending stop.
    platform::stop_request::SetForTesting(0);
    EXPECT_EQ(result.Status, ResetStatus::CompletedWithErrors);
    EXPECT_EQ(result.Errors, std::vector<std::string>{"The run was stopped by signal SIGTERM"});
    // One fill file in both cases: a stop before the next one is made.
    EXPECT_EQ(volumes_->Calls(Op::kCreateFillFile), 1);
    // The cancel path removes every fill file it made.
    EXPECT_TRUE(volumes_->FilePaths().empty());
    // Equal to the free bytes in both cases: what was written before the stop was noticed still
    // counts.
    EXPECT_EQ(result.FreeSpaceBytes, free);
    EXPECT_EQ(result.FileSystemRecordBytes, 0);
    EXPECT_TRUE(HasLine(log, "WARN  SIGTERM received: the erasure is asked to stop"));
    // After a stop the record phase is never reached.
    EXPECT_FALSE(HasLine(log, "INFO  FileSystemRecords "));
  }
}

// A signal already pending before the erasure means no fill file at all; its text is appended
// after the earlier errors.
TEST_F(StopSignalTest, ASignalBeforeTheErasureLetsNothingBeWritten) {
  struct Case {
    int signal_number;
    std::string text;
  };
  for (const Case& c : {Case{SIGINT, "The run was stopped by signal SIGINT"},
                        Case{SIGHUP, "The run was stopped by signal SIGHUP"}}) {
    SCOPED_TRACE(c.text);
    UseVolume(FakeVolumes::Config{.file_system = "FAT32", .capacity = 4 << 20});
    platform::stop_request::SetForTesting(c.signal_number);
    errors_before = {"Windows.old: 1 entries could not be deleted"};

    const ResetResult result = Erase("C:\\");

    EXPECT_EQ(result.Status, ResetStatus::CompletedWithErrors);
    EXPECT_EQ(result.Errors,
              (std::vector<std::string>{"Windows.old: 1 entries could not be deleted", c.text}));
    EXPECT_EQ(volumes_->Calls(Op::kCreateFillFile), 0);
  }
}

// With no pending signal the run completes and adds no stop text.
TEST_F(StopSignalTest, NoSignalNoText) {
  const ResetResult result = Erase("C:\\");
  EXPECT_EQ(result.Status, ResetStatus::Completed);
  EXPECT_TRUE(result.Errors.empty());
}

// Two fill files of an earlier run; deleting one fails with code 5. The one left is an ERROR line,
// the count a WARN line, both before the erasure's first line, and the status becomes
// CompletedWithErrors.
TEST_F(EraseFreeSpaceTest, LeftoversThatCannotBeDeletedMakeTheRunCompleteWithErrors) {
  Internals::SetLog(&log_);
  const std::string fill =
      "C:\\.tmnv_0123456789abcdef0123456789abcdef_0123456789abcdef0123456789abcdef.tmp";
  const std::string other =
      "C:\\.tmnv_fedcba9876543210fedcba9876543210_0123456789abcdef0123456789abcdef.tmp";
  fake_->files.AddFile(fill, "fill");
  fake_->files.AddFile(other, "fill");
  fake_->files.FailOn(FsOp::kDeleteFile, fill, 5);

  const ResetResult result = Erase("C:\\");

  EXPECT_EQ(result.Status, ResetStatus::CompletedWithErrors);
  EXPECT_EQ(result.Errors,
            std::vector<std::string>{"Left by an interrupted run: 1 entries could not be deleted"});
  EXPECT_TRUE(fake_->files.Exists(fill));
  // The other leftover is deleted although its neighbour could not be.
  EXPECT_FALSE(fake_->files.Exists(other));
  const std::vector<std::string> texts = Texts(log_);
  ASSERT_GE(texts.size(), 3u);
  EXPECT_TRUE(texts[0].starts_with("ERROR Left by an interrupted run and not deleted: " + fill))
      << texts[0];
  EXPECT_EQ(texts[1],
            "WARN  C:\\: 1 entries left by an interrupted run removed (1 fill files, 0 record "
            "folders with 0 files)");
  EXPECT_TRUE(texts[2].starts_with("INFO  Overwriting the free space of C:\\ ")) << texts[2];
}

// A drive mapped to a folder that is no mount point, or such a folder given as a Linux path, is
// no volume of its own: erasing it would fill whatever file system the folder happens to sit
// on. The line says what to give instead.
TEST(EraseFreeSpaceOnLinux, AFolderThatIsNoMountPointIsRefused) {
  TempFolder folder;
  ScopedEnv drives("TMNV_DRIVES", "S=" + folder.Path());
  // Native files and volumes, so the mount-point check runs against the real file system.
  FakePlatform fake(platform::Platform{.files = platform::Native().files,
                                       .volumes = platform::Native().volumes});
  const struct {
    std::string volume;
    std::string says;
  } cases[] = {
      {"S:\\", "which is not a mount point"},
      {folder.Path(), " is not the folder a volume is mounted on: give the folder"},
      {folder.Path() + "/", " is not the folder a volume is mounted on: give the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    ModuleLog log;
    ResetRun run("S:\\", log, false);
    ResetJob order;
    ResetResult result;

    run.EraseFreeSpace(c.volume, order, result);

    EXPECT_EQ(result.Status, ResetStatus::VolumeNotAvailable);
    const std::vector<std::string> texts = Texts(log);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with("ERROR The Windows volume " + c.volume +
                                     " cannot be opened; the free space is not overwritten "
                                     "(IOException: "))
        << texts[0];
    EXPECT_NE(texts[0].find(c.says), std::string::npos) << texts[0];
    // Same HRESULT as code 21 elsewhere in this file: 0x8007 followed by 0x15.
    EXPECT_TRUE(texts[0].ends_with(", HRESULT 0x80070015)")) << texts[0];
    // Counts the entries whose names do not begin with a dot, which also skips . and ..; the
    // folder must stay empty of these.
    int entries = 0;
    if (DIR* dir = ::opendir(folder.Path().c_str())) {
      while (const dirent* entry = ::readdir(dir)) entries += entry->d_name[0] != '.';
      ::closedir(dir);
    }
    EXPECT_EQ(entries, 0);
  }
}

}  // namespace
}  // namespace tmnv::testing
