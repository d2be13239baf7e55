#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win_path.h"
#include "cluster_tip_fixture.h"
#include "erasure_engine/cluster_tip_journal.h"
#include "erasure_engine/cluster_tip_wiper.h"

namespace tmnv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Entry = ClusterTipJournal::Entry;

constexpr char kJournal[] = "C:\\.tmnv_tips_0123456789abcdef0123456789abcdef.tmp";
constexpr char kFile[] = "C:\\Data\\a.txt";
constexpr platform::FileTimes kRecorded{131000000000000000, 131100000000000000, 131200000000000000};
// What a cut of the stream left: a new last-write and last-access time.
constexpr platform::FileTimes kAfterCut{131000000000000000, 134000000000000000, 134000000000000001};
constexpr platform::FileIdentityInfo kIdentity{0x1234ABCD, (uint64_t{3} << 48) | 77};

std::string Line(const std::string& path, int64_t length = 1000, int64_t extended = 4096,
                 platform::FileIdentityInfo identity = kIdentity) {
  return ClusterTipJournal::FormatLine(
      {identity.volume_serial_number, identity.file_index, length, extended, path, kRecorded});
}

// A line with one character changed and its check left as it was.
std::string BadCheck() {
  std::string line = Line(kFile);
  line[line.find("\t1000\t") + 4] = '1';
  return line;
}

// The tail of a longer earlier line behind a whole line, as a cut that did not become durable
// leaves it: the whole line still counts.
std::string WithTail() {
  return Line(kFile) + Line("C:\\Data\\an earlier, much longer name.txt").substr(40);
}

// A new line written only in part over a longer earlier one: no check holds.
std::string Mixed() {
  const std::string earlier = Line("C:\\Data\\an earlier, much longer name.txt", 10, 4096);
  const std::string now = Line(kFile);
  return now.substr(0, now.size() - 20) + earlier.substr(now.size() - 20);
}

struct RepairCase {
  const char* name;
  std::string journal;
  int64_t length_now;  // -1: the file is gone
  const char* stream = "";
  const char* file = kFile;  // a folder (for its named stream) when it ends with a separator
  platform::FileIdentityInfo identity = kIdentity;
  platform::FileTimes times_now = kAfterCut;
  int64_t length_after = 1000;
  bool times_restored = true;
  int32_t restored = 1;
  const char* debug = nullptr;
};

class RepairOfAnInterruptedRun : public ClusterTipTest,
                                 public ::testing::WithParamInterface<RepairCase> {};

// A journal left by an earlier run is read before the scan: the stream it names is cut back
// and its times set back only when it is still that stream at one of the two recorded
// lengths and the line is whole; then the journal is deleted. The wipe of the volume follows
// as usual, without the journal among its files.
TEST_P(RepairOfAnInterruptedRun, ActsOnlyOnAWholeLineOfTheSameStream) {
  const RepairCase& c = GetParam();
  Platform().files.AddFile(kJournal, c.journal, platform::attr::kHidden);
  std::string file = c.file;
  const bool folder = IsPathSeparator(file.back());
  if (folder && file.size() > 3) file.pop_back();
  if (c.length_now >= 0) {
    if (!folder) Platform().files.AddFile(file, {}, platform::attr::kArchive);
    if (folder) Platform().files.AddDirectory(file);
    std::string content(1000, 'a');
    content.resize(static_cast<size_t>(c.length_now), '\x11');
    Stream& stream = Streams().AddStream(file, c.stream, content, 4096);
    stream.identity = c.identity;
    stream.times = c.times_now;
    if (c.stream[0] != '\0' && !folder) Streams().AddStream(file, "", "", 0).identity = c.identity;
  }

  ASSERT_TRUE(Wipe());

  EXPECT_FALSE(Platform().files.Exists(kJournal));
  EXPECT_EQ(wiper_.FilesTotal, c.length_now >= 0 ? 1 : 0);
  // A stream cut back is a change to a live file: a WARN line of its own.
  std::vector<std::string> warnings;
  if (c.length_now >= 0 && c.length_now != c.length_after) {
    warnings.push_back("Cluster tips: " + file + c.stream + " cut back from " +
                       std::to_string(c.length_now) + " to " + std::to_string(c.length_after) +
                       " bytes, and its times set back, after an interrupted run");
  }
  warnings.push_back("Cluster tips on C:\\: " + std::to_string(c.restored) +
                     " streams restored from an interrupted run (1 journals found)");
  EXPECT_EQ(LinesAt("WARN"), warnings);
  if (c.length_now >= 0) {
    const Stream* stream = Streams().Find(file + c.stream);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->content.size(), static_cast<size_t>(c.length_after));
    EXPECT_EQ(stream->content.substr(0, 1000), std::string(1000, 'a'));
    EXPECT_EQ(stream->times, c.times_restored ? kRecorded : c.times_now);
  }
  // Everything of the repair happens before the run's own journal exists.
  const std::vector<std::string> calls = Streams().Calls();
  const auto created = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.rfind("CreateJournal", 0) == 0;
  });
  ASSERT_NE(created, calls.end());
  for (auto it = created; it != calls.end(); ++it) {
    EXPECT_EQ(it->rfind("SetTimes", 0), std::string::npos) << *it;
  }
  const std::vector<std::string> debug = LinesAt("DEBUG");
  if (c.debug != nullptr) {
    EXPECT_THAT(debug, ::testing::Contains(HasSubstr(c.debug)));
  }
  EXPECT_TRUE(LinesAt("ERROR").empty());
  for (const EraseProgressData& event : events_) EXPECT_FALSE(event.IsError) << event.ItemName;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepairOfAnInterruptedRun,
    ::testing::Values(
        RepairCase{.name = "Lengthened", .journal = Line(kFile), .length_now = 4096},
        RepairCase{.name = "OriginalLengthNewTimes", .journal = Line(kFile), .length_now = 1000},
        RepairCase{.name = "OriginalLengthAndTimes",
                   .journal = Line(kFile),
                   .length_now = 1000,
                   .times_now = kRecorded,
                   .restored = 0},
        RepairCase{.name = "AlternateStream",
                   .journal = Line(std::string(kFile) + ":z:$DATA"),
                   .length_now = 4096,
                   .stream = ":z:$DATA"},
        RepairCase{.name = "FolderStream",
                   .journal = Line("C:\\Data:thumbs:$DATA"),
                   .length_now = 4096,
                   .stream = ":thumbs:$DATA",
                   .file = "C:\\Data\\"},
        RepairCase{.name = "RootFolderStream",
                   .journal = Line("C:\\:thumbs:$DATA"),
                   .length_now = 4096,
                   .stream = ":thumbs:$DATA",
                   .file = "C:\\"},
        RepairCase{.name = "AnotherDriveLetterNow",
                   .journal = Line("D:\\Data\\a.txt"),
                   .length_now = 4096},
        RepairCase{.name = "TailOfAnEarlierLine", .journal = WithTail(), .length_now = 4096},
        RepairCase{.name = "OtherLength",
                   .journal = Line(kFile),
                   .length_now = 2000,
                   .length_after = 2000,
                   .times_restored = false,
                   .restored = 0,
                   .debug = "has 2000 bytes, neither 1000 nor 4096"},
        RepairCase{.name = "Missing",
                   .journal = Line(kFile),
                   .length_now = -1,
                   .restored = 0,
                   .debug = "no longer exists; left alone"},
        RepairCase{.name = "StreamMissing",
                   .journal = Line(std::string(kFile) + ":y:$DATA"),
                   .length_now = 4096,
                   .stream = ":z:$DATA",
                   .length_after = 4096,
                   .times_restored = false,
                   .restored = 0,
                   .debug = "no longer exists"},
        RepairCase{.name = "RecordUsedAgain",
                   .journal = Line(kFile),
                   .length_now = 4096,
                   .identity = {0x1234ABCD, (uint64_t{4} << 48) | 77},
                   .length_after = 4096,
                   .times_restored = false,
                   .restored = 0,
                   .debug = "is another file"},
        RepairCase{.name = "OtherVolume",
                   .journal = Line(kFile),
                   .length_now = 4096,
                   .identity = {0x1234ABCE, (uint64_t{3} << 48) | 77},
                   .length_after = 4096,
                   .times_restored = false,
                   .restored = 0,
                   .debug = "is another file"},
        RepairCase{.name = "LineCutShort",
                   .journal = Line(kFile).substr(0, Line(kFile).size() - 1),
                   .length_now = 4096,
                   .length_after = 4096,
                   .times_restored = false,
                   .restored = 0,
                   .debug = "holds no whole line"},
        RepairCase{.name = "LineMixedWithAnEarlierOne",
                   .journal = Mixed(),
                   .length_now = 4096,
                   .length_after = 4096,
                   .times_restored = false,
                   .restored = 0,
                   .debug = "holds no whole line"},
        RepairCase{.name = "BadCheck",
                   .journal = BadCheck(),
                   .length_now = 4096,
                   .length_after = 4096,
                   .times_restored = false,
                   .restored = 0,
                   .debug = "holds no whole line"},
        RepairCase{.name = "Empty",
                   .journal = "",
                   .length_now = 4096,
                   .length_after = 4096,
                   .times_restored = false,
                   .restored = 0,
                   .debug = "holds no whole line"}),
    [](const auto& info) { return std::string(info.param.name); });

struct OffVolumeCase {
  const char* name;
  std::string recorded;
  bool on_volume = true;
};

class LineOffTheVolume : public ClusterTipTest,
                         public ::testing::WithParamInterface<OffVolumeCase> {};

// A line is acted on only for a stream below the root on this volume: any other path, and a
// stream that lies on another volume once opened, is named in a WARN line and left alone.
TEST_P(LineOffTheVolume, IsLeftAlone) {
  const OffVolumeCase& c = GetParam();
  Platform().files.AddFile(kJournal, Line(c.recorded), platform::attr::kHidden);
  Stream& stream = AddFile(kFile, std::string(1000, 'a') + std::string(3096, '\x11'), 4096);
  stream.identity = kIdentity;
  stream.times = kAfterCut;
  stream.on_volume = c.on_volume;

  ASSERT_TRUE(Wipe());

  EXPECT_EQ(Streams().Find(kFile)->content.size(), 4096u);
  EXPECT_EQ(Streams().Find(kFile)->times, kAfterCut);
  EXPECT_THAT(LinesAt("WARN"),
              ::testing::Contains(HasSubstr(", named by the journal " + std::string(kJournal) +
                                            ", lies outside C:\\; left alone")));
  EXPECT_TRUE(CallsStartingWith("SetTimes").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineOffTheVolume,
    ::testing::Values(OffVolumeCase{"LinuxPath", "/home/user/a.txt"},
                      OffVolumeCase{"Unc", "\\\\server\\share\\a.txt"},
                      OffVolumeCase{"DevicePath", "\\\\?\\C:\\Data\\a.txt"},
                      OffVolumeCase{"UpFromTheRoot", "C:\\..\\Data\\a.txt"},
                      OffVolumeCase{"UpAndOut", "C:\\Data\\..\\..\\a.txt"},
                      OffVolumeCase{"DotStep", "C:\\.\\Data\\a.txt"},
                      OffVolumeCase{"Relative", "Data\\a.txt"},
                      OffVolumeCase{"OnAnotherVolume", kFile, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
  const char* name;
  int64_t length;     // the line's length of the stream
  int64_t extended;   // the line's lengthened length, the stream's length now
};

class LineWithImpossibleLengths : public ClusterTipTest,
                                  public ::testing::WithParamInterface<MalformedCase> {};

// The wipe lengthens a stream by less than a cluster (4,096 bytes here); a line whose lengths
// say anything else is no line of a wipe: a WARN line names it, and the stream it names keeps
// its length and times.
TEST_P(LineWithImpossibleLengths, IsLeftAlone) {
  const MalformedCase& c = GetParam();
  Platform().files.AddFile(kJournal, Line(kFile, c.length, c.extended), platform::attr::kHidden);
  Stream& stream = AddFile(kFile, std::string(static_cast<size_t>(c.extended), 'a'),
                           (c.extended + 4095) / 4096 * 4096);
  stream.identity = kIdentity;
  stream.times = kAfterCut;

  ASSERT_TRUE(Wipe());

  EXPECT_EQ(Streams().Find(kFile)->content.size(), static_cast<size_t>(c.extended));
  EXPECT_EQ(Streams().Find(kFile)->times, kAfterCut);
  EXPECT_THAT(LinesAt("WARN"),
              ::testing::Contains("Cluster tips: the journal " + std::string(kJournal) +
                                  " gives " + kFile + " a length of " + std::to_string(c.length) +
                                  " and a lengthened length of " + std::to_string(c.extended) +
                                  ", which no wipe leaves; left alone"));
  // The wipe that follows may write the stream's tip; the repair before it changed nothing.
  for (const std::string& call : Streams().Calls()) {
    if (call.rfind("CreateJournal", 0) == 0) break;
    EXPECT_NE(call.rfind("SetLength", 0), 0u) << call;
    EXPECT_NE(call.rfind("SetTimes", 0), 0u) << call;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineWithImpossibleLengths,
    ::testing::Values(MalformedCase{"LongerThanLengthened", 1000000, 1286},
                      MalformedCase{"AsLongAsLengthened", 4096, 4096},
                      MalformedCase{"AClusterApart", 1000, 5096},
                      MalformedCase{"ManyClustersApart", 0, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal another run still holds is passed over, and one this program cannot have written
// is named and left where it is; neither is read or deleted.
TEST_F(ClusterTipTest, AJournalHeldOrNotThisProgramsIsLeftAsItIs) {
  const std::string foreign = "C:\\.tmnv_tips_ffffffffffffffffffffffffffffffff.tmp";
  Platform().files.AddFile(kJournal, Line(kFile), platform::attr::kHidden);
  Platform().files.AddFile(foreign, Line(kFile), platform::attr::kHidden);
  Streams().held_journals.insert(kJournal);
  Streams().foreign_journals[foreign] = "it belongs to user 1000";
  AddFile(kFile, std::string(1000, 'a') + std::string(3096, '\x11'), 4096).identity = kIdentity;

  ASSERT_TRUE(Wipe());

  EXPECT_TRUE(Platform().files.Exists(kJournal));
  EXPECT_TRUE(Platform().files.Exists(foreign));
  EXPECT_EQ(Streams().Find(kFile)->content.size(), 4096u);
  EXPECT_THAT(LinesAt("DEBUG"),
              ::testing::Contains("Cluster tips: the journal " + std::string(kJournal) +
                                  " is held by a run still at work; passed over"));
  // Both stay files of the volume, which the wipe then meets; no repair is counted.
  const std::vector<std::string> warnings = LinesAt("WARN");
  EXPECT_THAT(warnings, ::testing::Contains("Cluster tips: " + foreign +
                                            " is no journal this program wrote (it belongs to "
                                            "user 1000); left as it is"));
  EXPECT_THAT(warnings, ::testing::Not(::testing::Contains(HasSubstr("restored"))));
}

// A stream that cannot be given back is an error event naming it; its journal stays for a
// later run, and the wipe goes on.
TEST_F(ClusterTipTest, AStreamThatCannotBeRestoredIsAnErrorAndItsJournalStays) {
  Platform().files.AddFile(kJournal, Line(kFile), platform::attr::kHidden);
  Stream& stream = AddFile(kFile, std::string(1000, 'a') + std::string(3096, '\x11'), 4096);
  stream.identity = kIdentity;
  Streams().FailOn(TipOp::kSetLength, kFile, 0x45D);

  ASSERT_TRUE(Wipe());

  EXPECT_TRUE(Platform().files.Exists(kJournal));
  EXPECT_THAT(LinesAt("ERROR"),
              ElementsAre(HasSubstr("Cluster tips: C:\\Data\\a.txt could not be restored after an "
                                    "interrupted run; the journal " +
                                    std::string(kJournal) + " stays")));
  EXPECT_THAT(LinesAt("WARN"),
              ::testing::Contains("Cluster tips on C:\\: 0 streams restored from an interrupted "
                                  "run (1 journals found)"));
  const std::vector<EraseProgressData> events = EventsOf(Step::Progress, Phase::ClusterTips);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().IsError);
  EXPECT_EQ(events.front().ItemName, kFile);
  EXPECT_EQ(events.front().Win32Error, 0x45D);
  // The kept journal is a file of the volume now; the wipe still ran.
  EXPECT_EQ(wiper_.FilesTotal, 2);
}

TEST_F(ClusterTipTest, AJournalThatCannotBeReadIsAnError) {
  Platform().files.AddFile(kJournal, Line(kFile), platform::attr::kHidden);
  Platform().files.FailOn(FsOp::kReadAllBytes, kJournal, 5);
  ASSERT_TRUE(Wipe());
  EXPECT_TRUE(Platform().files.Exists(kJournal));
  const std::vector<EraseProgressData> events = EventsOf(Step::Progress, Phase::ClusterTips);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().IsError);
  EXPECT_EQ(events.front().ItemName, kJournal);
  EXPECT_EQ(events.front().Win32Error, 5);
}

// A stop asked in answer to the error event ends the phase before the scan.
TEST_F(ClusterTipTest, AStopAtARepairErrorEndsThePhase) {
  Platform().files.AddFile(kJournal, Line(kFile), platform::attr::kHidden);
  AddFile(kFile, std::string(4096, 'a'), 4096).identity = kIdentity;
  Streams().FailOn(TipOp::kOpen, kFile, 5);
  answer = [](const EraseProgressData& e) { return !e.IsError; };
  EXPECT_FALSE(Wipe());
  EXPECT_TRUE(wiper_.Cancelled);
  EXPECT_TRUE(CallsStartingWith("CreateJournal").empty());
}

// Every journal of the root is handled, and only names of exactly the journal's form.
TEST_F(ClusterTipTest, EveryJournalOfTheRootAndNothingElse) {
  const std::string second = "C:\\.tmnv_tips_ffffffffffffffffffffffffffffffff.tmp";
  const std::string upper = "C:\\.tmnv_tips_FEDCBA9876543210FEDCBA9876543210.tmp";
  const std::string deeper = "C:\\Data\\.tmnv_tips_0123456789abcdef0123456789abcdef.tmp";
  Platform().files.AddFile(kJournal, Line(kFile), platform::attr::kHidden);
  Platform().files.AddFile(second, Line("C:\\b.txt", 10, 4096, {0x1234ABCD, 5}),
                           platform::attr::kHidden);
  Platform().files.AddFile(upper, Line(kFile), platform::attr::kHidden);
  Platform().files.AddFile(deeper, Line(kFile), platform::attr::kHidden);
  AddFile(kFile, std::string(1000, 'a') + std::string(3096, '\x11'), 4096).identity = kIdentity;
  AddFile("C:\\b.txt", std::string(10, 'b'), 4096).identity = {0x1234ABCD, 5};
  ASSERT_TRUE(Wipe());
  EXPECT_FALSE(Platform().files.Exists(kJournal));
  EXPECT_FALSE(Platform().files.Exists(second));
  EXPECT_TRUE(Platform().files.Exists(upper));
  EXPECT_TRUE(Platform().files.Exists(deeper));
  EXPECT_THAT(LinesAt("WARN"),
              ::testing::IsSupersetOf(
                  {"Cluster tips on C:\\: 2 streams restored from an interrupted run (2 journals "
                   "found)",
                   "Cluster tips: C:\\Data\\a.txt cut back from 4096 to 1000 bytes, and its "
                   "times set back, after an interrupted run"}));
  EXPECT_THAT(LinesAt("INFO"),
              ::testing::Contains(
                  "Cluster tips: times of C:\\b.txt set back after an interrupted run"));
}

// No journal of an earlier run: no line about one.
TEST_F(ClusterTipTest, NoJournalNoLine) {
  AddFile(kFile, std::string(1000, 'a'), 4096);
  ASSERT_TRUE(Wipe());
  EXPECT_TRUE(LinesAt("WARN").empty());
}

// The line's format, read back: the path may hold tabs, the numbers are whole.
TEST(ClusterTipJournalLine, ReadsBackWhatIsWritten) {
  const Entry entry{4294967295u, (uint64_t{0xFFFF} << 48) | 5, 9,
                    4096,        "C:\\a\tb.txt:z:$DATA",       {0, 1, 2}};
  const std::string line = ClusterTipJournal::FormatLine(entry);
  const std::optional<Entry> read = ClusterTipJournal::ParseLine(line);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->volume_serial_number, entry.volume_serial_number);
  EXPECT_EQ(read->file_index, entry.file_index);
  EXPECT_EQ(read->stream_length, 9);
  EXPECT_EQ(read->extended_length, 4096);
  EXPECT_EQ(read->path, entry.path);
  EXPECT_EQ(read->times, entry.times);
  // The check is the CRC-32 of the text before it.
  EXPECT_EQ(ClusterTipJournal::FormatLine({1, 2, 3, 4, "C:\\x", {5, 6, 7}}),
            "2\t1\t2\t3\t4\tC:\\x\t5\t6\t7\t"
            "a6fa1745");
  EXPECT_FALSE(ClusterTipJournal::ParseLine("").has_value());
  EXPECT_FALSE(ClusterTipJournal::ParseLine(line.substr(0, line.size() - 1)).has_value());
  EXPECT_TRUE(ClusterTipJournal::IsJournalName(".tmnv_tips_0123456789abcdef0123456789abcdef.tmp"));
  EXPECT_FALSE(ClusterTipJournal::IsJournalName(".tmnv_tips_0123456789abcdef0123456789abcde.tmp"));
  EXPECT_FALSE(ClusterTipJournal::IsJournalName(".tmnv_tips_0123456789abcdef0123456789abcdeg.tmp"));
}

// Which marks are read: the line of this version ("2"), the same fields under the mark "1" that
// the version before wrote, and nothing else: not another mark, even with its check holding,
// and not the six fields of the first layout, which have no check to tell a whole line by.
TEST(ClusterTipJournalLine, ReadsItsOwnMarkAndTheEarlierOne) {
  const struct {
    const char* name;
    std::string content;
    bool read;
  } cases[] = {
      {"this version", "2\t1\t2\t3\t4\tC:\\x\t5\t6\t7\ta6fa1745", true},
      {"the version before", "1\t1\t2\t3\t4\tC:\\x\t5\t6\t7\tdde495a6", true},
      {"another mark", "3\t1\t2\t3\t4\tC:\\x\t5\t6\t7\t392094db", false},
      {"first layout", "1\t1\t2\t3\t4\tC:\\x", false},
      {"mark changed, check not", "2\t1\t2\t3\t4\tC:\\x\t5\t6\t7\tdde495a6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Entry> read = ClusterTipJournal::ParseLine(c.content);
    ASSERT_EQ(read.has_value(), c.read);
    if (!read) continue;
    EXPECT_EQ(read->volume_serial_number, 1u);
    EXPECT_EQ(read->file_index, 2u);
    EXPECT_EQ(read->stream_length, 3);
    EXPECT_EQ(read->extended_length, 4);
    EXPECT_EQ(read->path, "C:\\x");
    EXPECT_EQ(read->times, (platform::FileTimes{5, 6, 7}));
  }
}

}  // namespace
}  // namespace tmnv::testing
