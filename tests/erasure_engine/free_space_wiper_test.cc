/*
 * Drives the free-space erasure engine through a scripted subclass and a small fake volume,
 * checking the order of progress events, how each phase reacts to the file system, the options and
 * the callback's answers, and what is logged. ScriptedWiper replaces the cluster-tip and
 * file-system-record phases so a test can make them succeed, fail, throw or cancel, while the
 * free-space pass itself runs against the fake volume the fixture sets up. Event sequences are
 * compared as "Step/Phase" strings, with ":E" and a code added for error events, and several tests
 * also check that no fill file is left behind.
 */
#include "erasure_engine/free_space_wiper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine_fixture.h"

namespace tmnv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using PhaseResult = FreeSpaceWiper::PhaseResult;

// Stands in for the cluster-tip work.
class ScriptedTipWiper : public ClusterTipWiper {
 public:
  // Holds the script taken from ScriptedWiper::tips; the script gets this wiper so it can set the
  // counters, Failure or Cancelled that the engine reads once the call returns.
  explicit ScriptedTipWiper(std::function<bool(ClusterTipWiper&)> run) : run_(std::move(run)) {}
  bool WipeClusterTips(const std::string&, const FillMethodList&,
                       const EraseProgressCallback&) override {
    // With no script the tip phase succeeds and leaves every counter at its default.
    return run_ ? run_(*this) : true;
  }

 private:
  std::function<bool(ClusterTipWiper&)> run_;
};

// The engine with scripted cluster-tip and record phases.
class ScriptedWiper : public FreeSpaceWiper {
 public:
  std::function<bool(ClusterTipWiper&)> tips;
  // Unset: the record phase sends its start and finish events and is done.
  std::function<PhaseResult(const EraseProgressCallback&)> records;
  int tip_runs = 0;
  int record_runs = 0;

  // Counts each call, then hands over to records if set; otherwise it sends Started and Finished
  // for the region's device name, adds 5520 to FileSystemRecordBytes, and returns Cancelled as
  // soon as the callback answers false, so a test can stop the run at either event.
  PhaseResult WipeFileSystemRecords(const Eal::RegionProperty& region, const FillMethodList&,
                                    const EraseProgressCallback& callback, bool) override {
    ++record_runs;
    if (records) return records(callback);
    EraseProgressData event;
    event.ProcessStep = EraseProgressData::ProcessingStep::Started;
    event.Phase = EraseProgressData::FreeSpacePhase::FileSystemRecords;
    event.ItemName = region.DeviceName;
    if (!InvokeCallback(callback, event)) return PhaseResult::Cancelled;
    event.ProcessStep = EraseProgressData::ProcessingStep::Finished;
    event.RecordBytesWritten = 5520;
    FileSystemRecordBytes += 5520;
    return InvokeCallback(callback, event) ? PhaseResult::Done : PhaseResult::Cancelled;
  }

 protected:
  // Counts how often the engine asks for a tip wiper, which shows whether the tip phase got past
  // its file-system check; each wiper gets its own copy of the current tips script.
  std::unique_ptr<ClusterTipWiper> NewClusterTipWiper() override {
    ++tip_runs;
    return std::make_unique<ScriptedTipWiper>(tips);
  }
};

// Shadow-copy service whose Count answers are queued: the run asks once before and once after the
// erasure, so in ShadowCopyHooks the queue {2, 1} gives found 2 and after 1.
class FakeShadowCopies : public IVolumeShadowCopies {
 public:
  std::vector<int32_t> counts;  // answers of Count, in order; none left: a failure
  int32_t deleted = 0;
  bool delete_fails = false;
  int32_t Count(const std::string&) override {
    // Throwing on an empty queue models a service that cannot be asked at all; the run must still
    // succeed.
    if (counts.empty()) throw Failure(FailureKind::kIo, "no shadow service");
    const int32_t n = counts.front();
    counts.erase(counts.begin());
    return n;
  }
  int32_t Delete(const std::string&) override {
    // Delete returns the fixed deleted count, so a value below the first Count answer models a
    // partial deletion.
    if (delete_fails) throw Failure(FailureKind::kAccessDenied, "refused");
    return deleted;
  }
};

class FreeSpaceWiperTest : public EngineTest {
 protected:
  // Each fixture test starts on a 3 MiB NTFS volume; the looping tests call UseSmallVolume again
  // per case to set the file system.
  FreeSpaceWiperTest() { UseSmallVolume("NTFS"); }

  void UseSmallVolume(const std::string& file_system) {
    FakeVolumes::Config config;
    config.file_system = file_system;
    config.capacity = 3 * kMiB;
    UseVolume(config);
  }

  // Runs the shared wiper_ on the fixture's region with the event recorder; a null options pointer
  // runs no optional phase, as the NTFS case without options shows.
  bool Run(EraseMethod method = EraseMethod::Zeros, const FreeSpaceWipeOptions* options = nullptr) {
    return wiper_.WipeFreeSpace(Region(), method, options, Recorder());
  }

  // Turns on both optional phases; the trim and shadow-copy hooks stay unset.
  static FreeSpaceWipeOptions AllPhases() {
    FreeSpaceWipeOptions options;
    options.OverwriteClusterTips = true;
    options.OverwriteFileSystemRecords = true;
    return options;
  }

  ScriptedWiper wiper_;
};

// A blank device name is rejected before any event: the run returns false with a single ERROR line
// naming the region index.
TEST_F(FreeSpaceWiperTest, BlankVolumePathWritesOneLineAndNoEvent) {
  Eal::RegionProperty region;
  region.DeviceName = "   ";
  region.Index = 3;
  EXPECT_FALSE(wiper_.WipeFreeSpace(region, EraseMethod::Zeros, nullptr, Recorder()));
  EXPECT_THAT(events_, IsEmpty());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].level, "ERROR");
  EXPECT_EQ(Lines()[0].text, "Free space erasure: region 3 has no volume path; nothing is written");
}

TEST_F(FreeSpaceWiperTest, EventsOfARunPerFileSystemAndOptions) {
  // Error event expected when the tip phase is skipped because the file system is not NTFS; it
  // carries no item name.
  const std::string not_ntfs =
      "Progress/ClusterTips:E" + std::to_string(Win32Error::NotOnThisFileSystem);
  const FreeSpaceWipeOptions all = AllPhases();
  const struct {
    const char* file_system;
    const FreeSpaceWipeOptions* options;
    std::vector<std::string> sequence;
    int tip_runs;
  } cases[] = {
      {"FAT32",
       &all,
       {"Started/None", not_ntfs, "Started/FreeSpace", "Progress/FreeSpace", "Finished/FreeSpace",
        "Started/FileSystemRecords", "Finished/FileSystemRecords", "Finished/None"},
       0},
      {"NTFS",
       nullptr,
       {"Started/None", "Started/FreeSpace", "Progress/FreeSpace", "Finished/FreeSpace",
        "Finished/None"},
       0},
      // The tip phase wants "NTFS" exactly; the record phase decides for itself.
      {"ntfs",
       &all,
       {"Started/None", not_ntfs, "Started/FreeSpace", "Progress/FreeSpace", "Finished/FreeSpace",
        "Started/FileSystemRecords", "Finished/FileSystemRecords", "Finished/None"},
       0},
      {"NTFS",
       &all,
       {"Started/None", "Started/ClusterTips", "Finished/ClusterTips", "Started/FreeSpace",
        "Progress/FreeSpace", "Finished/FreeSpace", "Started/FileSystemRecords",
        "Finished/FileSystemRecords", "Finished/None"},
       1},
  };
  // A fresh ScriptedWiper per case makes tip_runs and record_runs count only that run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_system);
    UseSmallVolume(c.file_system);
    events_.clear();
    ScriptedWiper wiper;
    // These counters reappear in the Finished/ClusterTips event: FilesWiped 5 as ItemCurrent,
    // FilesTotal 7 as ItemTotal, BytesWiped 1234 as BytesWritten.
    wiper.tips = [](ClusterTipWiper& w) {
      w.FilesTotal = 7;
      w.FilesWiped = 5;
      w.BytesWiped = 1234;
      return true;
    };
    EXPECT_TRUE(wiper.WipeFreeSpace(Region(), EraseMethod::Zeros, c.options, Recorder()));
    EXPECT_EQ(Sequence(), c.sequence);
    EXPECT_EQ(wiper.tip_runs, c.tip_runs);
    // The record phase runs whenever options were given, even on FAT32 and on lower-case "ntfs".
    EXPECT_EQ(wiper.record_runs, c.options != nullptr ? 1 : 0);
    EXPECT_EQ(LeftoverFillFiles(), 0);

    // The start event is a milestone naming the volume root, and without a shadow-copy service it
    // has no found count.
    const EraseProgressData& start = events_.front();
    EXPECT_TRUE(start.IsMilestone);
    EXPECT_EQ(start.ItemName, "C:\\");
    EXPECT_FALSE(start.ShadowCopiesFound.has_value());
    const EraseProgressData& end = events_.back();
    EXPECT_EQ(end.BytesWritten, wiper.FreeSpaceBytes);
    // The final event reports the whole 3 MiB capacity as written, matching FreeSpaceBytes on the
    // wiper.
    EXPECT_EQ(end.BytesWritten, 3 * kMiB);
    EXPECT_EQ(end.RecordBytesWritten, c.options != nullptr ? 5520 : 0);
    EXPECT_EQ(end.Pass, 1);
    EXPECT_EQ(end.PassCount, 1);
    EXPECT_EQ(end.Percent, 100);
    if (c.tip_runs == 1) {
      const auto tips = EventsOf(Step::Finished, Phase::ClusterTips);
      ASSERT_EQ(tips.size(), 1u);
      EXPECT_EQ(tips[0].ItemCurrent, 5);
      EXPECT_EQ(tips[0].ItemTotal, 7);
      EXPECT_EQ(tips[0].BytesWritten, 1234);
      EXPECT_EQ(tips[0].Percent, 100);
    }
    // The event that tips do not apply carries no item: its line has the empty item.
    for (const EraseProgressData& event : events_) {
      if (event.IsError) {
        EXPECT_EQ(event.ItemName, "") << c.file_system;
      }
    }
  }
}

// A false answer from the callback at any of these eight events ends the run there: nothing
// follows it, trim is never called, nothing is warned and no fill file remains.
TEST_F(FreeSpaceWiperTest, AFalseAnswerEndsTheRunAtOnce) {
  const struct {
    Step step;
    Phase phase;
  } stops[] = {
      {Step::Started, Phase::None},
      {Step::Started, Phase::ClusterTips},
      {Step::Finished, Phase::ClusterTips},
      {Step::Started, Phase::FreeSpace},
      {Step::Progress, Phase::FreeSpace},
      {Step::Finished, Phase::FreeSpace},
      {Step::Started, Phase::FileSystemRecords},
      {Step::Finished, Phase::FileSystemRecords},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(EnumName(stop.step) + "/" + EnumName(stop.phase));
    UseSmallVolume("NTFS");
    events_.clear();
    // answer is the fixture's reply to each event; here it refuses exactly one step and phase
    // pair.
    answer = [&](const EraseProgressData& e) {
      return !(e.ProcessStep == stop.step && e.Phase == stop.phase);
    };
    ScriptedWiper wiper;
    int trims = 0;
    FreeSpaceWipeOptions options = AllPhases();
    options.TrimVolume = [&](const std::string&) -> std::optional<std::string> {
      ++trims;
      return std::nullopt;
    };
    EXPECT_FALSE(wiper.WipeFreeSpace(Region(), EraseMethod::Zeros, &options, Recorder()));
    // The last recorded event is the refused one, so nothing was sent after it.
    EXPECT_EQ(events_.back().ProcessStep, stop.step);
    EXPECT_EQ(events_.back().Phase, stop.phase);
    EXPECT_EQ(trims, 0);
    EXPECT_THAT(LinesAt("WARN"), IsEmpty());
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }
}

// A failing write in the free-space pass makes the run fail, yet the record phase and trim still
// run; neither Finished/FreeSpace nor Finished/None is sent, and one WARN sums up.
TEST_F(FreeSpaceWiperTest, AFailedPhaseLetsTheLaterPhasesAndTrimRun) {
  // The second write fails with the device error; its code shows in the event as E1117 and in the
  // ERROR line as HRESULT 0x8007045D, whose lower half 0x45D is 1117.
  Volume().FailOn(Op::kWrite, 2, FailureFromWin32(win32::kIoDevice, "device error"));
  int trims = 0;
  FreeSpaceWipeOptions options;
  options.OverwriteFileSystemRecords = true;
  options.TrimVolume = [&](const std::string&) -> std::optional<std::string> {
    ++trims;
    return std::nullopt;
  };
  EXPECT_FALSE(Run(EraseMethod::Zeros, &options));
  EXPECT_THAT(Sequence(),
              ElementsAre("Started/None", "Started/FreeSpace", "Progress/FreeSpace:E1117",
                          "Started/FileSystemRecords", "Finished/FileSystemRecords"));
  EXPECT_EQ(events_[2].ItemName, "C:\\");
  EXPECT_EQ(wiper_.record_runs, 1);
  EXPECT_EQ(trims, 1);
  EXPECT_THAT(LinesAt("WARN"), ElementsAre("Free space erasure on C:\\ finished with errors"));
  const auto errors = LinesAt("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Error creating temp file at offset 0: C:\\.tmnv_"));
  EXPECT_THAT(errors[0], HasSubstr("HRESULT 0x8007045D)"));
  EXPECT_EQ(LeftoverFillFiles(), 0);
}

// Three ways the tip phase can fail: the event's code comes from the wiper's Failure (access
// denied gives 5), from a thrown Windows error (1117, which alone also writes an ERROR line), or
// is 0 for a bare false; each time the free-space and record phases still run.
TEST_F(FreeSpaceWiperTest, FailedTipPhaseReportsWithoutItemAndRunGoesOn) {
  const struct {
    std::function<bool(ClusterTipWiper&)> tips;
    int32_t code;
    size_t error_lines;
  } cases[] = {
      {[](ClusterTipWiper& w) {
         w.Failure = std::make_shared<Failure>(FailureKind::kAccessDenied, "denied");
         return false;
       },
       5, 0},
      {[](ClusterTipWiper&) -> bool { throw WindowsErrorFailure(1117); }, 1117, 1},
      {[](ClusterTipWiper&) { return false; }, 0, 0},
  };
  for (const auto& c : cases) {
    UseSmallVolume("NTFS");
    events_.clear();
    ScriptedWiper wiper;
    wiper.tips = c.tips;
    const FreeSpaceWipeOptions options = AllPhases();
    EXPECT_FALSE(wiper.WipeFreeSpace(Region(), EraseMethod::Zeros, &options, Recorder()));
    const auto errors = EventsOf(Step::Progress, Phase::ClusterTips);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].IsError);
    EXPECT_EQ(errors[0].ItemName, "");
    EXPECT_EQ(errors[0].Win32Error, c.code);
    const auto lines = LinesAt("ERROR");
    ASSERT_EQ(lines.size(), c.error_lines);
    if (!lines.empty()) {
      EXPECT_THAT(lines[0], HasSubstr("Error wiping cluster tips on volume: C:\\"));
    }
    EXPECT_EQ(EventsOf(Step::Finished, Phase::FreeSpace).size(), 1u);
    EXPECT_EQ(wiper.record_runs, 1);
  }
}

// Setting Cancelled on the tip wiper stops the run right after Started/ClusterTips with no finish
// event, unlike a plain failure.
TEST_F(FreeSpaceWiperTest, CancelledTipWiperEndsTheRun) {
  wiper_.tips = [](ClusterTipWiper& w) {
    w.Cancelled = true;
    return false;
  };
  const FreeSpaceWipeOptions options = AllPhases();
  EXPECT_FALSE(Run(EraseMethod::Zeros, &options));
  EXPECT_THAT(Sequence(), ElementsAre("Started/None", "Started/ClusterTips"));
}

TEST_F(FreeSpaceWiperTest, UnknownMethodFailsAfterTheStartEventWithoutWriting) {
  // 7 lies outside the known methods; the run fails just after its start event with an E0 error
  // and creates no fill file.
  EXPECT_FALSE(Run(static_cast<EraseMethod>(7)));
  EXPECT_THAT(Sequence(), ElementsAre("Started/None", "Progress/None:E0"));
  EXPECT_EQ(events_[1].ItemName, "C:\\");
  const auto errors = LinesAt("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Failed to wipe free space on region: C:\\ "
                                   "(ArgumentOutOfRangeException: Unknown erase method."));
  EXPECT_THAT(errors[0], HasSubstr("HRESULT 0x80131502)"));
  EXPECT_EQ(Volume().Calls(Op::kCreateFillFile), 0);
}

TEST_F(FreeSpaceWiperTest, AnUnexpectedFailureMidPassStillDeletesTheFillFiles) {
  // The running system's volume: the reserve is measured, and with the keep-free switch the
  // free space is read again at the reserve line. That second reading fails unexpectedly.
  FakeVolumes::Config config;
  config.capacity = 80 * kMiB;
  UseVolume(config);
  Platform().system.system_directory = "C:\\Windows\\System32";
  // Only the second free-space query fails, so the pass has already created fill files when it
  // stops, as the kCreateFillFile count checks.
  Volume().FailOn(Op::kGetDiskFreeSpaceEx, 2, Failure(FailureKind::kInvalidOperation, "odd"));
  FreeSpaceWipeOptions options;
  options.KeepFreeForWindows = true;
  EXPECT_FALSE(Run(EraseMethod::Zeros, &options));
  EXPECT_GT(Volume().Calls(Op::kCreateFillFile), 0);
  EXPECT_EQ(LeftoverFillFiles(), 0);
  EXPECT_EQ(Sequence().back(), "Progress/None:E0");
  EXPECT_THAT(LinesAt("ERROR"), ElementsAre(HasSubstr("Failed to wipe free space on region: C:\\ "
                                                      "(InvalidOperationException: odd")));
}

// Four runs on one fixture: copies kept, a service that throws, a partial deletion giving a WARN,
// and a full deletion giving an INFO line.
TEST_F(FreeSpaceWiperTest, ShadowCopyHooks) {
  FakeShadowCopies kept;
  kept.counts = {2, 1};
  FreeSpaceWipeOptions options;
  options.ShadowCopies = &kept;
  EXPECT_TRUE(Run(EraseMethod::Zeros, &options));
  EXPECT_EQ(events_.front().ShadowCopiesFound, 2);
  EXPECT_EQ(events_.front().ShadowCopiesDeleted, 0);
  EXPECT_EQ(events_.back().ShadowCopiesAfter, 1);
  EXPECT_THAT(LinesAt("WARN"),
              ElementsAre("Volume C:\\: 2 shadow copies kept; what was deleted after they were "
                          "made stays restorable from them"));

  // With no Count answer the run still succeeds; both counts stay unset and a WARN says they were
  // not checked.
  FakeShadowCopies broken;  // no answer at all
  options.ShadowCopies = &broken;
  events_.clear();
  EXPECT_TRUE(Run(EraseMethod::Zeros, &options));
  EXPECT_FALSE(events_.front().ShadowCopiesFound.has_value());
  EXPECT_FALSE(events_.back().ShadowCopiesAfter.has_value());
  EXPECT_THAT(LinesAt("WARN").back(), HasSubstr("Volume C:\\: shadow copies not checked ("));

  FakeShadowCopies partly;
  partly.counts = {3, 0};
  partly.deleted = 2;
  options.ShadowCopies = &partly;
  options.DeleteShadowCopies = true;
  events_.clear();
  EXPECT_TRUE(Run(EraseMethod::Zeros, &options));
  EXPECT_EQ(events_.front().ShadowCopiesFound, 3);
  EXPECT_EQ(events_.front().ShadowCopiesDeleted, 2);
  EXPECT_EQ(LinesAt("WARN").back(), "Volume C:\\: 2 of 3 shadow copies deleted before the erasure");

  FakeShadowCopies all;
  all.counts = {2, 0};
  all.deleted = 2;
  options.ShadowCopies = &all;
  // events_ is not cleared before this run, so only the INFO line is checked.
  EXPECT_TRUE(Run(EraseMethod::Zeros, &options));
  EXPECT_THAT(LinesAt("INFO"),
              ::testing::Contains("Volume C:\\: 2 shadow copies deleted before the erasure"));
}

// A message returned by the hook is quoted verbatim in a WARN, braces included; nullopt counts as
// TRIM sent with an INFO line; a thrown exception gives a WARN with its type and text; the run
// succeeds in all three.
TEST_F(FreeSpaceWiperTest, TrimHookOutcomes) {
  const struct {
    TrimVolumeFunction trim;
    bool sent;
    const char* level;
    const char* line;
  } cases[] = {
      {[](const std::string&) -> std::optional<std::string> { return std::string("no {0} way"); },
       false, "WARN", "Volume C:\\: no TRIM for the free space: no {0} way"},
      {[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, true, "INFO",
       "Volume C:\\: TRIM sent for all free space"},
      {[](const std::string&) -> std::optional<std::string> { throw std::runtime_error("x"); },
       false, "WARN", "Volume C:\\: no TRIM for the free space (Exception: x"},
  };
  for (const auto& c : cases) {
    UseSmallVolume("NTFS");
    events_.clear();
    FreeSpaceWipeOptions options;
    options.TrimVolume = c.trim;
    EXPECT_TRUE(Run(EraseMethod::Zeros, &options));
    EXPECT_EQ(events_.back().TrimSent, c.sent);
    EXPECT_THAT(LinesAt(c.level).back(), HasSubstr(c.line));
  }
}

// IsDiskFull looks only at a Windows code: the volume-full and quota-full codes count whether
// carried as a Win32 failure or as a Windows error, while an HRESULT that is no Windows code, no
// code, or another code does not.
TEST(FreeSpaceWiperDiskFullTest, DiskFullIsReadFromTheWindowsCode) {
  struct Case {
    const char* name;
    Failure failure;
    bool full;
  };
  const Case cases[] = {
      {"volume full", FailureFromWin32(win32::kDiskFull, "full"), true},
      {"quota full", FailureFromWin32(win32::kHandleDiskFull, "full"), true},
      // A Windows call that answers with the code itself (HRESULT 0x80004005).
      {"Windows error 112", WindowsErrorFailure(win32::kDiskFull), true},
      {"Windows error 39", WindowsErrorFailure(win32::kHandleDiskFull), true},
      // 112 in the lower half of an HRESULT that is no Windows code.
      {"foreign HRESULT", Failure(FailureKind::kIo, "odd", 0x80130070u), false},
      {"no code", Failure(FailureKind::kIo, "pass ended"), false},
      {"in use", FailureFromWin32(win32::kSharingViolation, "busy"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FreeSpaceWiper::IsDiskFull(c.failure), c.full) << c.name;
  }
}

}  // namespace
}  // namespace tmnv::testing
