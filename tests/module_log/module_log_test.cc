/*
 * Tests ModuleLog against a FakePlatform that supplies the clock, a file system with drive roots,
 * and a console. Each write formats a message with positional {n} arguments, prefixes a time stamp
 * and a padded level, and appends an optional failure suffix. It keeps the line in memory, echoes
 * it to the console unless the level is DEBUG, and appends it with CR LF to every attached file.
 * AddFile replays earlier lines, a file whose writes fail stays attached and catches up, Dispose
 * flushes and closes the files, and Internals holds an installed log pointer.
 */
#include "module_log/module_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "support/fake_platform.h"

namespace tmnv {
namespace {

using testing::FakePlatform;
using testing::FsOp;

// Every line starts with this stamp. The fake clock sits 9'999'999 units into its second, yet the
// stamp shows the whole second followed by Z and one blank, so the fraction is dropped.
constexpr char kStamp[] = "2026-03-01 14:05:09Z ";
// The two log paths lie on the two roots NewPlatform creates. The folders of A do not exist yet,
// so AddFile must create them.
constexpr char kFileA[] = "C:\\Logs\\a\\reset.log";
constexpr char kFileB[] = "E:\\b\\reset.log";

// Ends each line with CR LF, the way the log writes to files and the console; an empty list gives
// an empty string.
std::string Crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// Drives C: and E:, the clock just before the next second (the stamp must not round up).
std::unique_ptr<FakePlatform> NewPlatform() {
  auto fake = std::make_unique<FakePlatform>();
  fake->clock.Set(UtcTime::FromParts(2026, 3, 1, 14, 5, 9, 9'999'999));
  fake->files.AddRoot("C:\\");
  fake->files.AddRoot("E:\\");
  return fake;
}

// File maps a path that does not exist to "<missing>", so a missing file cannot pass for an empty
// one.
class ModuleLogTest : public ::testing::Test {
 protected:
  std::string File(const std::string& path) {
    return fake_->files.Content(path).value_or("<missing>");
  }

  std::unique_ptr<FakePlatform> fake_ = NewPlatform();
};

TEST_F(ModuleLogTest, LineBytesPerLevelFailureAndText) {
  const Failure denied(FailureKind::kAccessDenied, "Access is denied.", 0x80070005u);
  const Failure empty(FailureKind::kIo, "");
  const Failure small(FailureKind::kIo, "tiny", 5);
  const Failure broken(FailureKind::kBadData, "at 3:\r\nforged line");
  struct Case {
    const char* level;
    const Failure* failure;
    std::string message;
    FormatArgs args;
    std::string expected;  // after the time stamp
    bool on_console;
  };
  // The level is padded with blanks to five characters and followed by one blank, so INFO and WARN
  // get two blanks, DEBUG gets one and VERBOSE stays unpadded. Only DEBUG spelled in capitals
  // stays off the console. When a Failure is given without a code, the HRESULT comes from its
  // kind, and a given code such as 5 prints as eight hex digits. Control characters from arguments
  // and from failure text are escaped so a line stays on one line. Here each of the four
  // ill-formed bytes becomes its own replacement character.
  const Case cases[] = {
      {"INFO",
       nullptr,
       "Dry run: the free space of {0} is not overwritten",
       {"C:\\"},
       "INFO  Dry run: the free space of C:\\ is not overwritten",
       true},
      {"WARN", nullptr, "w", {}, "WARN  w", true},
      {"DEBUG", nullptr, "d", {}, "DEBUG d", false},
      {"debug", nullptr, "d", {}, "debug d", true},
      {"ERROR", nullptr, "e", {}, "ERROR e", true},
      {"VERBOSE", nullptr, "v", {}, "VERBOSE v", true},
      {"ERROR",
       &denied,
       "The order {0} cannot be read",
       {"C:\\reset-job.json"},
       "ERROR The order C:\\reset-job.json cannot be read (UnauthorizedAccessException: Access is "
       "denied., HRESULT 0x80070005)",
       true},
      {"WARN", &empty, "x", {}, "WARN  x (IOException: , HRESULT 0x80131620)", true},
      {"WARN", &small, "x", {}, "WARN  x (IOException: tiny, HRESULT 0x00000005)", true},
      // Without arguments the message is literal.
      {"INFO", nullptr, "a {0} {{ } {", {}, "INFO  a {0} {{ } {", true},
      {"INFO", nullptr, "{{{0}}} {1}", {"v", 7}, "INFO  {v} 7", true},
      // A line never spans lines, whatever the text that comes from outside.
      {"INFO",
       nullptr,
       "Log file {0} cannot be written",
       {"a\r\nb\tc\x01\x1B\x7F\xC2\x85\xC2\xA0"},
       "INFO  Log file a\\r\\nb\\tc\\u0001\\u001B\\u007F\\u0085\xC2\xA0 cannot be written",
       true},
      {"ERROR",
       &broken,
       "r",
       {},
       "ERROR r (InvalidDataException: at 3:\\r\\nforged line, HRESULT 0x80131501)",
       true},
      {"INFO",
       nullptr,
       "bad \xFF\xED\xA0\x80 end",
       {},
       "INFO  bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case gets its own fake and its own log, and the log writes to this fake rather than the
    // fixture's, so every case checks a single line in isolation.
    const std::unique_ptr<FakePlatform> fake = NewPlatform();
    ModuleLog log;
    ASSERT_TRUE(log.AddFile(kFileA));
    log.Write(c.level, c.failure, c.message, c.args);
    const std::string line = kStamp + c.expected;
    // Memory holds lines without CR LF; the file and the console get them with it.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
    EXPECT_EQ(fake->files.Content(kFileA), line + "\r\n");
    EXPECT_EQ(fake->console.Text(), c.on_console ? line + "\r\n" : "");
  }
}

TEST_F(ModuleLogTest, ShortcutsChooseLevelAndFailure) {
  const Failure f(FailureKind::kNotSupported, "no");
  ModuleLog log;
  // No file is attached, so only memory is checked. The overloads taking a Failure put it first
  // and add the same suffix that Write produces.
  log.Debug("{0}", {1});
  log.Info("{0}", {2});
  log.Warning("{0}", {3});
  log.Warning(f, "{0}", {4});
  log.Error(f, "{0}", {5});
  const std::string suffix = " (NotSupportedException: no, HRESULT 0x80131515)";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             kStamp + std::string("DEBUG 1"), kStamp + std::string("INFO  2"),
                             kStamp + std::string("WARN  3"), kStamp + ("WARN  4" + suffix),
                             kStamp + ("ERROR 5" + suffix)}));
}

TEST_F(ModuleLogTest, ClockIsReadPerLineAndDefaultsToThePlatformClock) {
  UtcTime now = UtcTime::FromParts(2026, 1, 2, 3, 4, 5);
  // The supplied clock is called once per line, so changing now between the two writes shows in
  // the second stamp.
  ModuleLog own([&] { return now; });
  own.Info("a");
  now = UtcTime(0);
  own.Info("b");
  EXPECT_EQ(own.Lines(), (std::vector<std::string>{"2026-01-02 03:04:05Z INFO  a",
                                                   "0001-01-01 00:00:00Z INFO  b"}));
  // The default log reads the platform clock when it writes, so setting the fake's clock after
  // construction still shows in the line.
  ModuleLog platform_clock;
  fake_->clock.Set(UtcTime::FromParts(2027, 12, 31, 23, 59, 59, 9'999'999));
  platform_clock.Info("c");
  EXPECT_EQ(platform_clock.Lines().back(), "2027-12-31 23:59:59Z INFO  c");
}

TEST_F(ModuleLogTest, BadFormatWritesNothing) {
  ModuleLog log;
  ASSERT_TRUE(log.AddFile(kFileA));
  // An unmatched opening or closing brace, an index beyond the single argument, and a non-numeric
  // index each throw a kBadFormat Failure before anything is recorded, leaving memory, the file
  // and the console untouched.
  for (const char* format : {"{", "}", "{1}", "{a}"}) {
    SCOPED_TRACE(format);
    try {
      log.Info(format, {"x"});
      ADD_FAILURE() << "accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.Kind(), FailureKind::kBadFormat);
    }
  }
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(File(kFileA), "");
  EXPECT_EQ(fake_->console.Text(), "");
}

TEST_F(ModuleLogTest, FilesAttachedLaterGetEveryEarlierLineOnce) {
  const std::string l1 = kStamp + std::string("INFO  one");
  const std::string l2 = kStamp + std::string("DEBUG two");
  const std::string l3 = kStamp + std::string("WARN  three");
  const std::string l4 = kStamp + std::string("ERROR four");
  fake_->files.AddFile(kFileB, "earlier run\r\n");  // an existing file is continued

  ModuleLog log;
  log.Info("one");
  log.Debug("two");
  // AddFile first writes every line held in memory, in order, including DEBUG lines, and then
  // keeps the file for new lines.
  ASSERT_TRUE(log.AddFile(kFileA));  // its folders are made
  EXPECT_EQ(File(kFileA), Crlf({l1, l2}));

  log.Warning("three");
  ASSERT_TRUE(log.AddFile(kFileB));
  EXPECT_EQ(File(kFileA), Crlf({l1, l2, l3}));
  // B already existed, so its earlier content stays and the replay is appended after it.
  EXPECT_EQ(File(kFileB), "earlier run\r\n" + Crlf({l1, l2, l3}));

  log.Dispose();
  EXPECT_TRUE(fake_->files.OpenFiles().empty());
  // After Dispose the log still records in memory and on the console, but it writes to no file.
  log.Write("ERROR", nullptr, "four");
  EXPECT_EQ(File(kFileA), Crlf({l1, l2, l3}));
  EXPECT_EQ(File(kFileB), "earlier run\r\n" + Crlf({l1, l2, l3}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{l1, l2, l3, l4}));
  EXPECT_EQ(fake_->console.Text(), Crlf({l1, l3, l4}));

  // Still usable after Dispose: a new attachment replays the whole memory again.
  ASSERT_TRUE(log.AddFile(kFileA));
  // Attaching again after Dispose replays the whole memory, so A now holds its first three lines
  // twice.
  EXPECT_EQ(File(kFileA), Crlf({l1, l2, l3, l1, l2, l3, l4}));
  log.Dispose();
  log.Dispose();
  EXPECT_TRUE(fake_->files.OpenFiles().empty());
}

// A file that fails a write, whatever the failure, stays attached; the lines it missed reach
// it, in order, with its next write that succeeds. The other files and the console never miss
// a line.
TEST_F(ModuleLogTest, FileFailingWritesStaysAttachedAndCatchesUp) {
  const struct {
    const char* name;
    Failure failure;
  } cases[] = {
      {"disk full", FailureFromWin32(win32::kDiskFull, "full")},
      {"access denied", FailureFromWin32(win32::kAccessDenied, "denied")},
      {"device error", FailureFromWin32(win32::kIoDevice, "device")},
      {"share gone", FailureFromWin32(64, "The specified network name is no longer available.")},
      {"another kind", Failure(FailureKind::kSecurity, "refused")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<FakePlatform> fake = NewPlatform();
    ModuleLog log;
    ASSERT_TRUE(log.AddFile(kFileA));
    ASSERT_TRUE(log.AddFile(kFileB));
    // Makes the next two writes to A fail, so lines one and two miss it; the write for three
    // succeeds and delivers all three lines in order.
    fake->files.FailOn(FsOp::kWrite, kFileA, c.failure, /*times=*/2);
    log.Info("one");
    log.Info("two");
    const std::string one = kStamp + std::string("INFO  one");
    const std::string two = kStamp + std::string("INFO  two");
    const std::string three = kStamp + std::string("INFO  three");
    EXPECT_EQ(fake->files.Content(kFileA), "");
    EXPECT_EQ(fake->files.Content(kFileB), Crlf({one, two}));

    log.Info("three");
    EXPECT_EQ(fake->files.Content(kFileA), Crlf({one, two, three}));
    EXPECT_EQ(fake->files.Content(kFileB), Crlf({one, two, three}));
    EXPECT_EQ(fake->console.Text(), Crlf({one, two, three}));
  }
}

// A full volume takes part of a line: the file goes on from the first byte it missed, so that
// it holds every line exactly once when the volume has room again.
TEST_F(ModuleLogTest, PartlyWrittenLineIsCompletedFromWhereItStopped) {
  ModuleLog log;
  log.Info("before");
  ASSERT_TRUE(log.AddFile(kFileA));
  const std::string before = kStamp + std::string("INFO  before");
  // Caps A at the replayed line, its CR LF and 30 more bytes. The next line is cut partway
  // through, and the one after it gets no bytes at all.
  fake_->files.LimitFileSize(kFileA, before.size() + 2 + 30);
  log.Info("first line that does not fit whole");
  log.Info("second");
  EXPECT_EQ(File(kFileA).size(), before.size() + 2 + 30);

  // Once the cap is lifted, the next write resumes at the first missing byte, so the file holds
  // every line exactly once with no repeated prefix.
  fake_->files.LimitFileSize(kFileA, std::nullopt);
  log.Info("room again");
  EXPECT_EQ(File(kFileA), Crlf(log.Lines()));

  // Lines still missing when the log is closed are written then.
  fake_->files.FailOn(FsOp::kWrite, kFileA, win32::kDiskFull);
  log.Info("last");
  EXPECT_NE(File(kFileA), Crlf(log.Lines()));
  log.Dispose();
  EXPECT_EQ(File(kFileA), Crlf(log.Lines()));
}

// The replay into a new file is a write like any other: when it fails, the file is attached
// all the same and catches up later, without a line about it.
TEST_F(ModuleLogTest, FailedReplayLeavesTheFileAttached) {
  ModuleLog log;
  log.Info("first");
  fake_->files.FailOn(FsOp::kWrite, kFileA, win32::kAccessDenied);
  // AddFile still returns true when the replay fails, and no warning line is added; the file stays
  // open and receives everything on the next write.
  EXPECT_TRUE(log.AddFile(kFileA));
  EXPECT_EQ(File(kFileA), "");
  EXPECT_EQ(log.Lines().size(), 1u);
  log.Info("second");
  EXPECT_EQ(File(kFileA), Crlf(log.Lines()));
  EXPECT_EQ(fake_->files.OpenFiles(), std::vector<std::string>{kFileA});
}

TEST_F(ModuleLogTest, AddFileFailureIsLoggedEverywhereButTheFailedFile) {
  using Arrange = void (*)(testing::FakeFileSystem&, const std::string&);
  struct Case {
    std::string path;
    Arrange arrange;
    std::string suffix;
  };
  const std::string no_folder =
      "(ArgumentException: The log file path has no containing folder, HRESULT 0x80070057)";
  const Arrange nothing = [](testing::FakeFileSystem&, const std::string&) {};
  // Paths with no containing folder, a folder where the file should be, a missing drive, a file
  // where a folder is needed, and failed opens all make AddFile return false. It then records a
  // WARN line that names the path and the failure. That line reaches memory, the console and B,
  // while the failed path gets no content and no open handle.
  const Case cases[] = {
      {"C:\\", nothing, no_folder},
      {"\\\\srv\\share", nothing, no_folder},
      {"", nothing, no_folder},
      {"reset.log", nothing, no_folder},
      {"C:\\x\\reset.log",
       [](testing::FakeFileSystem& fs, const std::string& p) { fs.AddDirectory(p); },
       "(UnauthorizedAccessException: Access is denied. (OpenAppend, C:\\x\\reset.log), HRESULT "
       "0x80070005)"},
      {"Q:\\x\\reset.log", nothing,
       "(DriveNotFoundException: The system cannot find the drive specified. (CreateDirectories, "
       "Q:\\x), HRESULT 0x8007000F)"},
      {"C:\\f\\reset.log",
       [](testing::FakeFileSystem& fs, const std::string&) { fs.AddFile("C:\\f"); },
       "(IOException: Cannot create a file when that file already exists. (CreateDirectories, "
       "C:\\f), HRESULT 0x800700B7)"},
      {"C:\\x\\reset.log",
       [](testing::FakeFileSystem& fs, const std::string& p) {
         fs.FailOn(FsOp::kOpenAppend, p, win32::kNotReady);
       },
       "(IOException: The device is not ready. (OpenAppend, C:\\x\\reset.log), HRESULT "
       "0x80070015)"},
      {"C:\\x:s\\reset.log",
       [](testing::FakeFileSystem& fs, const std::string& p) {
         fs.FailOn(FsOp::kOpenAppend, p,
                   Failure(FailureKind::kNotSupported, "The path is not supported."));
       },
       "(NotSupportedException: The path is not supported., HRESULT 0x80131515)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::unique_ptr<FakePlatform> fake = NewPlatform();
    ModuleLog log;
    log.Info("first");
    ASSERT_TRUE(log.AddFile(kFileB));
    // Sets up the fault after B is attached and before the failing AddFile, so the setup cannot
    // affect B.
    c.arrange(fake->files, c.path);

    EXPECT_FALSE(log.AddFile(c.path));
    log.Info("after");

    const std::string first = kStamp + std::string("INFO  first");
    const std::string warn =
        kStamp + ("WARN  Log file " + c.path + " cannot be written " + c.suffix);
    const std::string after = kStamp + std::string("INFO  after");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{first, warn, after}));
    EXPECT_EQ(fake->console.Text(), Crlf({first, warn, after}));
    EXPECT_EQ(fake->files.Content(kFileB), Crlf({first, warn, after}));
    // value_or("") lets both a missing file and an empty one pass.
    EXPECT_EQ(fake->files.Content(c.path).value_or(""), "");
    EXPECT_EQ(fake->files.OpenFiles(), std::vector<std::string>{kFileB});
  }
}

TEST_F(ModuleLogTest, AddFileLetsOtherFailureKindsThrough) {
  // Only the failure kinds exercised above turn into a warning. A kSecurity failure from opening
  // propagates out of AddFile and records nothing.
  fake_->files.FailOn(FsOp::kOpenAppend, kFileA, Failure(FailureKind::kSecurity, "refused"));
  ModuleLog log;
  try {
    log.AddFile(kFileA);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.Kind(), FailureKind::kSecurity);
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ModuleLogTest, DisposeClosesEveryFileDespiteAFailingOne) {
  const struct {
    FsOp op;
    Failure failure;
  } cases[] = {
      {FsOp::kFlush, FailureFromWin32(win32::kIoDevice, "device")},
      {FsOp::kFlush, FailureFromWin32(win32::kAccessDenied, "denied")},
      {FsOp::kClose, FailureFromWin32(win32::kAccessDenied, "denied")},
      {FsOp::kClose, Failure(FailureKind::kOther, "anything")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(testing::EnumName(c.op)) + " " + c.failure.Message());
    const std::unique_ptr<FakePlatform> fake = NewPlatform();
    ModuleLog log;
    ASSERT_TRUE(log.AddFile(kFileA));
    ASSERT_TRUE(log.AddFile(kFileB));
    fake->files.FailOn(c.op, kFileA, c.failure);
    // Dispose tries to flush and close each file and keeps going past a failure in either step.
    // The failure does not escape Dispose, B is still closed last, and no handle remains open.
    log.Dispose();
    EXPECT_TRUE(fake->files.OpenFiles().empty());
    EXPECT_EQ(fake->files.Calls().back(), std::string("Close ") + kFileB);
    log.Info("still here");
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST_F(ModuleLogTest, ConcurrentWritersAndAttachmentKeepOneOrder) {
  ModuleLog log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&log, t] {
      // Eight threads write 200 lines each while the main thread attaches A. The file can equal
      // the memory only if the replay and the concurrent appends neither lose nor repeat a line.
      for (int i = 0; i < 200; ++i) log.Info("thread {0} line {1}", {t, i});
    });
  }
  ASSERT_TRUE(log.AddFile(kFileA));
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(File(kFileA), Crlf(log.Lines()));
  EXPECT_EQ(log.Lines().size(), 1600u);
}

TEST(InternalsTest, HoldsTheInstalledLog) {
  ModuleLog* const before = Internals::Log();
  ModuleLog log([] { return UtcTime(0); });
  Internals::SetLog(&log);
  EXPECT_EQ(Internals::Log(), &log);
  // Restores the previous pointer before log is destroyed, so no pointer to a destroyed log stays
  // installed for other tests.
  Internals::SetLog(before);
}

}  // namespace
}  // namespace tmnv
