#include "erasure_engine/cluster_tip_wiper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster_tip_fixture.h"
#include "erasure_engine/cluster_tip_journal.h"

namespace tmnv::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What one stream's figures make of its tip: written only when the allocation ends exactly at
// the end of the last cluster; content and length always come back as they were.
struct StreamCase {
  const char* name;
  int64_t length;
  int64_t allocation;
  uint32_t stream_attributes = platform::attr::kArchive;
  bool delete_pending = false;
  uint32_t sectors_per_cluster = 8;
  int64_t tip = 0;
  int32_t wiped = 0;
  int32_t skipped = 0;
  const char* debug = nullptr;
};

class TipOfOneStream : public ClusterTipTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(TipOfOneStream, IsWrittenOnlyWhereItIsSlack) {
  const StreamCase& c = GetParam();
  const std::string content(static_cast<size_t>(c.length), 'x');
  Stream& stream = AddFile("C:\\f.bin", content, c.allocation);
  stream.attributes = c.stream_attributes;
  stream.delete_pending = c.delete_pending;
  Streams().sectors_per_cluster = c.sectors_per_cluster;

  ASSERT_TRUE(Wipe());
  EXPECT_EQ(wiper_.BytesWiped, c.tip);
  EXPECT_EQ(wiper_.FilesWiped, c.wiped);
  EXPECT_EQ(wiper_.FilesSkipped, c.skipped);
  EXPECT_EQ(wiper_.FilesFailed, 0);
  EXPECT_EQ(wiper_.FilesTotal, 1);
  EXPECT_EQ(Streams().Find("C:\\f.bin")->content, content);
  if (c.tip > 0) {
    // Each pass writes its own pattern into [length, end) and nothing else.
    const std::string tip_size = std::to_string(c.tip);
    EXPECT_THAT(Streams().Find("C:\\f.bin")->writes,
                ElementsAre(std::string(static_cast<size_t>(c.tip), '\x11'),
                            std::string(static_cast<size_t>(c.tip), '\x22')));
    const std::string expected = "Write C:\\f.bin " + std::to_string(c.length) + " " + tip_size;
    EXPECT_THAT(CallsStartingWith("Write "), ElementsAre(expected, expected));
  } else {
    EXPECT_TRUE(Streams().Find("C:\\f.bin")->writes.empty());
  }
  if (c.debug != nullptr) {
    EXPECT_THAT(LinesAt("DEBUG"), ElementsAre(c.debug));
  } else {
    EXPECT_THAT(LinesAt("DEBUG"), ElementsAre());
  }
  // Event 6 is sent for the file whatever happened to it.
  const auto progress = EventsOf(Step::Progress, Phase::ClusterTips);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Percent, 100);
  EXPECT_EQ(progress[0].PassCount, 2);
  EXPECT_FALSE(JournalFileLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TipOfOneStream,
    ::testing::Values(
        StreamCase{.name = "Tip", .length = 10000, .allocation = 12288, .tip = 2288, .wiped = 1},
        StreamCase{.name = "OneByte", .length = 1, .allocation = 4096, .tip = 4095, .wiped = 1},
        StreamCase{.name = "WholeClusters", .length = 8192, .allocation = 8192},
        StreamCase{.name = "Empty", .length = 0, .allocation = 0},
        StreamCase{.name = "Resident", .length = 10000, .allocation = 8192},
        // A stream kept inside its file record has no cluster, also where clusters are smaller
        // than a record.
        StreamCase{
            .name = "InsideItsRecord", .length = 100, .allocation = 0, .sectors_per_cluster = 1},
        StreamCase{.name = "Preallocated", .length = 10000, .allocation = 16384, .skipped = 1,
                   .debug = "Skipping cluster tips for preallocated file C:\\f.bin: 16384 bytes "
                            "allocated, 10000 bytes in use"},
        StreamCase{.name = "CompressedStream", .length = 10000, .allocation = 12288,
                   .stream_attributes = 0x820,
                   .debug = "Skipping cluster tips for file C:\\f.bin: attributes Archive, "
                            "Compressed, 1 links, delete pending False"},
        StreamCase{.name = "DeletePending", .length = 10000, .allocation = 12288,
                   .delete_pending = true,
                   .debug = "Skipping cluster tips for file C:\\f.bin: attributes Archive, 1 "
                            "links, delete pending True"},
        StreamCase{.name = "NoClusterSize", .length = 10000, .allocation = 12288,
                   .sectors_per_cluster = 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A pass goes: journal line first, then lengthen, write, flush, shorten, for every pass, and
// the stream is closed at the end. An alternate stream is wiped under its listed name and the
// main stream's list entry is not wiped twice.
TEST_F(ClusterTipTest, OrderOfWorkAndJournalLines) {
  Stream& main = AddFile("C:\\Data\\a.txt", std::string(1000, 'a'), 4096);
  main.identity = {0xFFFFFFFFu, (uint64_t{1} << 48) + 37};
  Streams().AddStream("C:\\Data\\a.txt", ":Zone.Identifier:$DATA", std::string(100, 'z'), 4096);
  ASSERT_TRUE(Wipe());
  EXPECT_EQ(wiper_.FilesWiped, 1);
  EXPECT_EQ(wiper_.BytesWiped, 3096 + 3996);

  // Each call as its operation, with " ads" for the alternate stream.
  std::vector<std::string> work;
  for (const std::string& call : Streams().Calls()) {
    const std::string op = call.substr(0, call.find(' '));
    if (op.rfind("Query", 0) == 0 || op == "Length" || op == "KeepFileTimes" ||
        op == "NextStream" || op == "CreateJournal") {
      continue;
    }
    work.push_back(op + (call.find(":Zone") != std::string::npos ? " ads" : ""));
  }
  // Neither line is shorter than what the journal holds: nothing to cut off.
  EXPECT_THAT(work,
              ElementsAre("JournalSetAttributes", "Open", "JournalWrite", "JournalFlush",
                          "SetLength", "Write", "Flush",
                          "SetLength", "SetLength", "Write", "Flush", "SetLength", "Close",
                          "Open ads", "JournalWrite", "JournalFlush", "SetLength ads", "Write ads",
                          "Flush ads", "SetLength ads", "SetLength ads", "Write ads", "Flush ads",
                          "SetLength ads", "Close ads", "JournalSetAttributes", "JournalDelete",
                          "JournalClose"));

  // Numbers are unsigned decimals; the file's times and the CRC-32 of the text before it end
  // the line.
  EXPECT_THAT(Streams().JournalLines(),
              ElementsAre("2\t4294967295\t281474976710693\t1000\t4096\tC:\\Data\\a.txt\t"
                          "133000000000000000\t133100000000000000\t133200000000000000\t5b0d12f1",
                          "2\t305441741\t42\t100\t4096\tC:\\Data\\a.txt:Zone.Identifier:$DATA\t"
                          "133000000000000000\t133100000000000000\t133200000000000000\tbf3d9127"));
  EXPECT_FALSE(JournalFileLeft());
}

// The main stream is opened with the attributes the scan read of the file, so that they are
// not read twice; a named stream's open reads them itself, after the main stream was wiped.
TEST_F(ClusterTipTest, TheScanHandsItsAttributesToTheMainStreamOnly) {
  AddFile("C:\\a.txt", std::string(1000, 'a'), 4096,
          platform::attr::kArchive | platform::attr::kHidden);
  Streams().AddStream("C:\\a.txt", ":z:$DATA", std::string(100, 'z'), 4096);
  ASSERT_TRUE(Wipe());
  EXPECT_THAT(Streams().OpenAttributes(),
              ElementsAre(std::optional<uint32_t>(platform::attr::kArchive |
                                                  platform::attr::kHidden),
                          std::nullopt));
}

// A line shorter than the one before is followed by a cut, so nothing of the longer one stays
// behind it; a line as long or longer covers the one before without a cut.
TEST_F(ClusterTipTest, JournalCutOnlyAfterALongerLine) {
  AddFile("C:\\Data\\a-rather-long-name.txt", std::string(1000, 'a'), 4096);
  AddFile("C:\\Data\\b.txt", std::string(1000, 'b'), 4096);
  AddFile("C:\\Data\\c-rather-long-name.txt", std::string(1000, 'c'), 4096);
  ASSERT_TRUE(Wipe());
  ASSERT_EQ(wiper_.FilesWiped, 3);

  std::vector<std::string> journal;
  for (const std::string& call : Streams().Calls()) {
    const std::string op = call.substr(0, call.find(' '));
    if (op.rfind("Journal", 0) == 0) journal.push_back(op);
  }
  EXPECT_THAT(journal,
              ElementsAre("JournalSetAttributes", "JournalWrite", "JournalFlush", "JournalWrite",
                          "JournalSetLength", "JournalFlush", "JournalWrite", "JournalFlush",
                          "JournalSetAttributes", "JournalDelete", "JournalClose"));
  const std::vector<std::string> lines = Streams().JournalLines();
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    const std::optional<ClusterTipJournal::Entry> entry = ClusterTipJournal::ParseLine(line);
    ASSERT_TRUE(entry.has_value()) << line;
    EXPECT_EQ(ClusterTipJournal::FormatLine(*entry), line);
  }
}

// How the failure of one file is counted, logged and reported.
struct FileFailureCase {
  const char* name;
  FakeTipStreams::Op op;
  uint32_t code;
  int after;
  int32_t skipped;
  int32_t failed;
  const char* line_level;
  const char* line;
};

class FailureOfOneFile : public ClusterTipTest,
                         public ::testing::WithParamInterface<FileFailureCase> {};

TEST_P(FailureOfOneFile, IsCountedLoggedAndReported) {
  const FileFailureCase& c = GetParam();
  AddFile("C:\\f.bin", std::string(10000, 'x'), 12288);
  Streams().FailOn(c.op, c.op == TipOp::kJournalFlush ? "*" : "C:\\f.bin", c.code, 1, c.after);
  ASSERT_TRUE(Wipe());
  EXPECT_EQ(wiper_.FilesSkipped, c.skipped);
  EXPECT_EQ(wiper_.FilesFailed, c.failed);
  EXPECT_EQ(wiper_.FilesWiped, 0);
  EXPECT_EQ(wiper_.BytesWiped, 0);
  // Whatever struck, the stream has its length and content.
  EXPECT_EQ(Streams().Find("C:\\f.bin")->content, std::string(10000, 'x'));
  bool found = false;
  for (const LogLine& line : Lines()) {
    if (line.level == c.line_level && line.text.rfind(c.line, 0) == 0) found = true;
  }
  EXPECT_TRUE(found) << c.line;
  std::vector<std::string> expected_events;
  if (c.failed > 0) expected_events.push_back("Progress/ClusterTips:E" + std::to_string(c.code));
  expected_events.push_back("Progress/ClusterTips");
  EXPECT_EQ(Sequence(), expected_events);
  if (c.failed > 0) {
    EXPECT_EQ(events_[0].ItemName, "C:\\f.bin");
    EXPECT_EQ(events_[0].ItemCurrent, 1);
    EXPECT_EQ(events_[0].ItemTotal, 1);
  }
  // The stream is closed on every way out once it was opened.
  if (c.op != TipOp::kOpen) {
    EXPECT_EQ(CallsStartingWith("Close C:\\f.bin").size(), 1u);
  }
  EXPECT_FALSE(JournalFileLeft());
}

constexpr char kSkipping[] = "Skipping cluster tips of C:\\f.bin: ";
constexpr char kFailed[] = "Failed to wipe cluster tips for file: C:\\f.bin";
constexpr char kInUse[] = "Skipping cluster tips for file in use: C:\\f.bin";
using Op = FakeTipStreams::Op;

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureOfOneFile,
    ::testing::Values(
        FileFailureCase{"AccessDenied", Op::kOpen, 5, 0, 1, 0, "WARN", kSkipping},
        FileFailureCase{"Missing", Op::kOpen, 2, 0, 1, 0, "WARN", kSkipping},
        FileFailureCase{"DeletePending", Op::kOpen, 303, 0, 1, 0, "WARN", kSkipping},
        FileFailureCase{"InUse", Op::kOpen, 32, 0, 0, 0, "DEBUG", kInUse},
        FileFailureCase{"Locked", Op::kOpen, 33, 0, 0, 0, "DEBUG", kInUse},
        FileFailureCase{"Flush", Op::kFlush, 1117, 0, 0, 1, "ERROR", kFailed},
        FileFailureCase{"Lengthen", Op::kSetLength, 112, 0, 0, 1, "ERROR", kFailed},
        FileFailureCase{"Shorten", Op::kSetLength, 1117, 1, 0, 1, "ERROR", kFailed},
        FileFailureCase{"AllocationQuery", Op::kQueryStandard, 5, 0, 1, 0, "WARN", kSkipping},
        FileFailureCase{"IdentityQuery", Op::kQueryIdentity, 50, 0, 0, 1, "ERROR", kFailed},
        FileFailureCase{"JournalRecord", Op::kJournalFlush, 1117, 0, 0, 1, "ERROR", kFailed},
        // A first stream search that finds nothing fails the file, though its main stream
        // is done.
        FileFailureCase{"NoStreamList", Op::kNextStream, 38, 0, 0, 1, "ERROR", kFailed},
        FileFailureCase{"StreamListBroke", Op::kNextStream, 50, 1, 0, 1, "ERROR", kFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// Named streams that the platform cannot open: one WARN line for the volume says why, and each
// file that has any fails after its main stream, so the phase is not taken as done.
TEST_F(ClusterTipTest, NamedStreamsThatCannotBeOpened) {
  AddFile("C:\\a.bin", std::string(1000, 'a'), 4096);
  AddFile("C:\\b.bin", std::string(1000, 'b'), 4096);
  Streams().streams_unreachable = "mount it otherwise";
  Streams().FailOn(TipOp::kNextStream, "C:\\b.bin", 50, 1, 1);
  ASSERT_TRUE(Wipe());
  EXPECT_THAT(LinesAt("WARN"),
              ElementsAre("Cluster tips on C:\\: named streams cannot be opened: mount it otherwise"));
  EXPECT_EQ(wiper_.FilesWiped, 1);
  EXPECT_EQ(wiper_.FilesFailed, 1);
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"Progress/ClusterTips", "Progress/ClusterTips:E50",
                                                  "Progress/ClusterTips"}));
  EXPECT_EQ(events_[1].ItemName, "C:\\b.bin");
}

// A failing restore leaves the stream longer; that stream's journal line must survive, so the
// wipe stops there with a failure and keeps the journal on the volume.
TEST_F(ClusterTipTest, AStreamThatCannotBeShortenedStopsTheWipeAndKeepsItsJournal) {
  AddFile("C:\\a.bin", std::string(10000, 'a'), 12288);
  AddFile("C:\\b.bin", std::string(10000, 'b'), 12288);
  // Lengthening works, the flush fails, and so does the shortening that should repair it.
  Streams().FailOn(TipOp::kFlush, "C:\\a.bin", 1117);
  Streams().FailOn(TipOp::kSetLength, "C:\\a.bin", 1117, 1, 1);
  EXPECT_FALSE(Wipe());
  EXPECT_FALSE(wiper_.Cancelled);
  ASSERT_NE(wiper_.Failure, nullptr);
  EXPECT_THAT(wiper_.Failure->Message(), HasSubstr("C:\\a.bin"));
  EXPECT_EQ(wiper_.FilesFailed, 1);
  EXPECT_THAT(LinesAt("ERROR"),
              ::testing::Contains(HasSubstr(
                  "Could not restore the size of C:\\a.bin after wiping its cluster tip")));
  EXPECT_TRUE(CallsStartingWith("Open C:\\b.bin").empty());
  EXPECT_TRUE(JournalFileLeft());
  EXPECT_THAT(Streams().JournalLines(), ElementsAre(HasSubstr("\t10000\t12288\tC:\\a.bin")));
}

// Counters, the summary line, the events and their percentages over a mixed volume; a volume
// path without its backslash gets one.
TEST_F(ClusterTipTest, SummaryOfAMixedVolume) {
  AddFile("C:\\a.bin", std::string(10000, 'a'), 12288);
  AddFile("C:\\b.bin", std::string(10000, 'b'), 12288);
  AddFile("C:\\c.bin", std::string(10000, 'c'), 12288);
  Streams().FailOn(TipOp::kOpen, "C:\\b.bin", 5);
  Streams().FailOn(TipOp::kFlush, "C:\\c.bin", 1117);
  ASSERT_TRUE(Wipe("C:"));
  EXPECT_THAT(LinesAt("INFO"),
              ElementsAre("Cluster tips on C:\\: 1 of 3 files overwritten (2288 bytes), 1 "
                          "skipped, 1 failed"));
  std::vector<int32_t> percents;
  for (const EraseProgressData& e : events_) {
    if (!e.IsError) percents.push_back(e.Percent);
  }
  EXPECT_THAT(percents, ElementsAre(33, 66, 100));
  EXPECT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[2].Win32Error, 1117);
  EXPECT_EQ(events_[2].ItemCurrent, 3);
  EXPECT_THAT(CallsStartingWith("CreateJournal"), ElementsAre(HasSubstr("CreateJournal C:\\.tmnv_tips_")));
  EXPECT_FALSE(JournalFileLeft());
}

// A stop asked after the third of ten files: nothing further is touched, the journal goes, no
// summary is written.
TEST_F(ClusterTipTest, StopAfterTheThirdFile) {
  for (int i = 1; i <= 10; ++i) {
    AddFile("C:\\f" + std::to_string(i) + ".bin", std::string(100, 'x'), 4096);
  }
  answer = [](const EraseProgressData& e) { return e.ItemCurrent < 3; };
  EXPECT_FALSE(Wipe());
  EXPECT_TRUE(wiper_.Cancelled);
  EXPECT_EQ(wiper_.FilesWiped, 3);
  EXPECT_TRUE(CallsStartingWith("Open C:\\f4.bin").empty());
  EXPECT_TRUE(CallsStartingWith("Open C:\\f10.bin").empty());
  EXPECT_TRUE(LinesAt("INFO").empty());
  EXPECT_EQ(CallsStartingWith("JournalClose").size(), 1u);
  EXPECT_FALSE(JournalFileLeft());
}

TEST_F(ClusterTipTest, ArgumentsAreCheckedFirst) {
  FillMethodList none;
  for (const std::string& root : {std::string(), std::string("  ")}) {
    try {
      wiper_.WipeClusterTips(root, TwoPasses(), nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(f.Kind(), FailureKind::kArgument);
      EXPECT_THAT(f.Message(), HasSubstr("Volume path cannot be null or empty."));
    }
  }
  try {
    wiper_.WipeClusterTips("C:\\", none, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_THAT(f.Message(), HasSubstr("At least one fill method must be specified."));
  }
  EXPECT_TRUE(Platform().files.Calls().empty());
}

// The journal: hidden while it lives, one line without a line end, gone afterwards; a root
// that refuses it leaves the wipe without one.
TEST_F(ClusterTipTest, JournalFileLifecycle) {
  const auto journal = ClusterTipJournal::TryCreate("C:\\");
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(journal->FilePath(), "C:\\.tmnv_tips_" + FakeRandom::NthGuid(1).ToCompact() + ".tmp");
  EXPECT_EQ(journal->FilePath().size(), 3u + 47u);
  EXPECT_EQ(Platform().files.GetAttributes(journal->FilePath()), platform::attr::kHidden);
  journal->Record("C:\\Data\\" + std::string(52, 'n'), 1, 2, 3, 4, {1, 2, 3});
  journal->Record("C:\\\xC3\xA4\xF0\x9F\x98\x80", 7, 8, 9, 4096, {0, 5, 6});
  EXPECT_EQ(Platform().files.Content(journal->FilePath()),
            "2\t7\t8\t9\t4096\tC:\\\xC3\xA4\xF0\x9F\x98\x80\t0\t5\t6\t3442bdb3");
  const std::string path = journal->FilePath();
  journal->Dispose();
  EXPECT_FALSE(Platform().files.Exists(path));
  // Both attribute changes go through the journal's own handle: others may rename entries in
  // the root, so its name may lead to another file by then.
  EXPECT_THAT(CallsStartingWith("JournalSetAttributes"),
              ElementsAre(HasSubstr(std::to_string(platform::attr::kHidden)),
                          HasSubstr(std::to_string(platform::attr::kNormal))));
  for (const std::string& call : Platform().files.Calls()) {
    EXPECT_EQ(call.find("SetAttributes"), std::string::npos) << call;
  }
}

TEST_F(ClusterTipTest, JournalRefused) {
  AddFile("C:\\a.bin", std::string(1000, 'a'), 4096);
  Streams().FailOn(TipOp::kCreateJournal, "*", 5);
  ASSERT_TRUE(Wipe());
  EXPECT_EQ(wiper_.FilesWiped, 1);
  const std::vector<std::string> warnings = LinesAt("WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Cluster tips: no journal in C:\\, an interrupted wipe cannot be "
                              "repaired: Access is denied.",
                              0),
            0u)
      << warnings[0];
  EXPECT_TRUE(CallsStartingWith("Journal").empty());
}

// Refused by the volume (5), or a name that no longer leads to the journal (1920): one WARN
// line, and the file at the name stays.
class JournalNotDeleted : public ClusterTipTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JournalNotDeleted, WarnsAndLeavesTheName) {
  if (GetParam()) {
    Streams().FailOn(TipOp::kJournalDelete, "*", 1920);
  } else {
    Platform().files.FailOn(FsOp::kDeleteFile, "*", 5);
  }
  ASSERT_TRUE(Wipe());
  const std::string journal = "C:\\.tmnv_tips_" + FakeRandom::NthGuid(1).ToCompact() + ".tmp";
  EXPECT_THAT(LinesAt("WARN"), ElementsAre(HasSubstr("Cluster tips: journal " + journal +
                                                     " not deleted: ")));
  EXPECT_EQ(Platform().files.GetAttributes(journal), platform::attr::kNormal);
}

INSTANTIATE_TEST_SUITE_P(Causes, JournalNotDeleted, ::testing::Bool(), [](const auto& info) {
  return info.param ? "NameLeadsElsewhere" : "Refused";
});

TEST(ClusterTipTexts, AttributeTextAndExpectedFailures) {
  EXPECT_EQ(ClusterTipWiper::FormatFileAttributes(0), "None");
  EXPECT_EQ(ClusterTipWiper::FormatFileAttributes(0x820), "Archive, Compressed");
  EXPECT_EQ(ClusterTipWiper::FormatFileAttributes(0x28000), "IntegrityStream, NoScrubData");
  EXPECT_EQ(ClusterTipWiper::FormatFileAttributes(0x40020), "262176");

  const std::vector<std::pair<Failure, bool>> cases = {
      {Failure(FailureKind::kAccessDenied, "x"), true},
      {Failure(FailureKind::kFileNotFound, "x"), true},
      {Failure(FailureKind::kDirectoryNotFound, "x"), true},
      {FailureFromWin32(32, "x"), true},
      {FailureFromWin32(1920, "x"), true},
      {FailureFromWin32(1117, "x"), false},
      {Failure(FailureKind::kIo, "own"), false},
      {Failure(FailureKind::kArgument, "x"), false},
  };
  for (const auto& [failure, expected] : cases) {
    EXPECT_EQ(ClusterTipWiper::IsExpectedFileFailure(&failure), expected) << failure.Message();
  }
  const WindowsErrorFailure windows(303);
  EXPECT_TRUE(ClusterTipWiper::IsExpectedFileFailure(&windows));
  const WindowsErrorFailure other(50);
  EXPECT_FALSE(ClusterTipWiper::IsExpectedFileFailure(&other));
  EXPECT_FALSE(ClusterTipWiper::IsExpectedFileFailure(nullptr));
}

// A file, or a folder with named streams, that another entry took the place of between the
// scan and its tip is not the file listed: none of its streams is lengthened or written, and
// it is a failure of the file, named. The files that stayed as listed are tipped as before.
struct ReplacedCase {
  const char* name;
  const char* replaced;  // the entry another takes the place of, right after its folder's listing
  const char* listed_in;
  std::vector<std::string> kept_streams;  // the streams whose tips stay unwritten
};

class EntryReplacedSinceTheScan : public ClusterTipTest,
                                  public ::testing::WithParamInterface<ReplacedCase> {};

TEST_P(EntryReplacedSinceTheScan, KeepsItsTipsAndFails) {
  const ReplacedCase& c = GetParam();
  AddFile("C:\\d\\f.bin", std::string(100, 'f'), 4096);
  Streams().AddStream("C:\\d\\f.bin", ":z:$DATA", std::string(100, 'z'), 4096);
  AddFile("C:\\d\\g.bin", std::string(100, 'g'), 4096);
  Platform().files.AddDirectory("C:\\e");
  Streams().AddStream("C:\\e", ":s:$DATA", std::string(100, 's'), 4096);
  const std::string replaced = c.replaced;
  Platform().files.AfterListing(c.listed_in, [&] {
    const bool folder = Platform().files.GetAttributes(replaced) & platform::attr::kDirectory;
    Platform().files.Remove(replaced);
    if (folder) {
      Platform().files.AddDirectory(replaced);
    } else {
      Platform().files.AddFile(replaced);
    }
  });

  ASSERT_TRUE(Wipe());

  EXPECT_EQ(wiper_.FilesFailed, 1);
  EXPECT_EQ(wiper_.FilesWiped, 2);
  for (const char* path :
       {"C:\\d\\f.bin", "C:\\d\\f.bin:z:$DATA", "C:\\d\\g.bin", "C:\\e:s:$DATA"}) {
    const bool kept = std::count(c.kept_streams.begin(), c.kept_streams.end(), path) > 0;
    EXPECT_EQ(Streams().Find(path)->writes.size(), kept ? 0u : 2u) << path;
    EXPECT_EQ(Streams().Find(path)->content.size(), 100u) << path;
  }
  EXPECT_THAT(CallsStartingWith("SetLength " + replaced), ElementsAre());
  std::vector<std::string> errors;
  for (const EraseProgressData& e : EventsOf(Step::Progress, Phase::ClusterTips)) {
    if (e.IsError) errors.push_back(e.ItemName + " " + std::to_string(e.Win32Error));
  }
  EXPECT_THAT(errors, ElementsAre(replaced + " 1920"));
  EXPECT_THAT(LinesAt("ERROR"),
              ElementsAre(AllOf(HasSubstr(replaced), HasSubstr("changed since the scan"))));
  EXPECT_FALSE(JournalFileLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryReplacedSinceTheScan,
    ::testing::Values(
        ReplacedCase{"File", "C:\\d\\f.bin", "C:\\d", {"C:\\d\\f.bin", "C:\\d\\f.bin:z:$DATA"}},
        ReplacedCase{"FolderWithNamedStreams", "C:\\e", "C:\\e", {"C:\\e:s:$DATA"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::testing
