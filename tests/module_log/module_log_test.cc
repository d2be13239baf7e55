#include "module_log/module_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/win_path.h"
#include "support/interim_fake.h"

namespace tmnv {
namespace {

constexpr char kStamp[] = "2026-03-01 14:05:09Z ";
constexpr char kFileA[] = "C:\\Logs\\a\\reset.log";
constexpr char kFileB[] = "E:\\b\\reset.log";

std::string Crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

class ModuleLogTest : public testing::Test {
 protected:
  std::string File(const std::string& path) { return fake_.files.files[path]; }

  interim::Platform fake_;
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
    interim::Platform fake;
    ModuleLog log;
    ASSERT_TRUE(log.AddFile(kFileA));
    log.Write(c.level, c.failure, c.message, c.args);
    const std::string line = kStamp + c.expected;
    EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
    EXPECT_EQ(fake.files.files[kFileA], line + "\r\n");
    EXPECT_EQ(fake.console.Text(), c.on_console ? line + "\r\n" : "");
  }
}

TEST_F(ModuleLogTest, ShortcutsChooseLevelAndFailure) {
  const Failure f(FailureKind::kNotSupported, "no");
  ModuleLog log;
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
  ModuleLog own([&] { return now; });
  own.Info("a");
  now = UtcTime(0);
  own.Info("b");
  EXPECT_EQ(own.Lines(), (std::vector<std::string>{"2026-01-02 03:04:05Z INFO  a",
                                                   "0001-01-01 00:00:00Z INFO  b"}));
  ModuleLog platform_clock;
  fake_.clock.now = UtcTime::FromParts(2027, 12, 31, 23, 59, 59, 9'999'999);
  platform_clock.Info("c");
  EXPECT_EQ(platform_clock.Lines().back(), "2027-12-31 23:59:59Z INFO  c");
}

TEST_F(ModuleLogTest, BadFormatWritesNothing) {
  ModuleLog log;
  ASSERT_TRUE(log.AddFile(kFileA));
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
  EXPECT_EQ(fake_.console.Text(), "");
}

TEST_F(ModuleLogTest, FilesAttachedLaterGetEveryEarlierLineOnce) {
  const std::string l1 = kStamp + std::string("INFO  one");
  const std::string l2 = kStamp + std::string("DEBUG two");
  const std::string l3 = kStamp + std::string("WARN  three");
  const std::string l4 = kStamp + std::string("ERROR four");
  fake_.files.files[kFileB] = "earlier run\r\n";  // an existing file is continued

  ModuleLog log;
  log.Info("one");
  log.Debug("two");
  ASSERT_TRUE(log.AddFile(kFileA));
  EXPECT_EQ(File(kFileA), Crlf({l1, l2}));
  EXPECT_TRUE(fake_.files.folders.count("C:\\Logs\\a"));

  log.Warning("three");
  ASSERT_TRUE(log.AddFile(kFileB));
  EXPECT_EQ(File(kFileA), Crlf({l1, l2, l3}));
  EXPECT_EQ(File(kFileB), "earlier run\r\n" + Crlf({l1, l2, l3}));

  log.Dispose();
  EXPECT_TRUE(fake_.files.open.empty());
  log.Write("ERROR", nullptr, "four");
  EXPECT_EQ(File(kFileA), Crlf({l1, l2, l3}));
  EXPECT_EQ(File(kFileB), "earlier run\r\n" + Crlf({l1, l2, l3}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{l1, l2, l3, l4}));
  EXPECT_EQ(fake_.console.Text(), Crlf({l1, l3, l4}));

  // Still usable after Dispose: a new attachment replays the whole memory again.
  ASSERT_TRUE(log.AddFile(kFileA));
  EXPECT_EQ(File(kFileA), Crlf({l1, l2, l3, l1, l2, l3, l4}));
  log.Dispose();
  log.Dispose();
}

TEST_F(ModuleLogTest, FileFailingOneWriteStaysAttached) {
  ModuleLog log;
  ASSERT_TRUE(log.AddFile(kFileA));
  ASSERT_TRUE(log.AddFile(kFileB));
  fake_.files.fail_writes.insert(
      {kFileA, {1, FailureFromWin32(win32::kDiskFull, "There is not enough space on the disk.")}});
  log.Info("lost in A");
  log.Info("in both");
  const std::string lost = kStamp + std::string("INFO  lost in A");
  const std::string both = kStamp + std::string("INFO  in both");
  EXPECT_EQ(File(kFileA), Crlf({both}));
  EXPECT_EQ(File(kFileB), Crlf({lost, both}));
  EXPECT_EQ(fake_.console.Text(), Crlf({lost, both}));
}

TEST_F(ModuleLogTest, AddFileFailureIsLoggedEverywhereButTheFailedFile) {
  const Failure denied = FailureFromWin32(win32::kAccessDenied, "Access is denied.");
  const Failure full = FailureFromWin32(win32::kDiskFull, "There is not enough space on the disk.");
  const Failure drive = FailureFromWin32(win32::kInvalidDrive, "No drive.");
  const Failure unsupported(FailureKind::kNotSupported, "The path is not supported.");
  const std::string no_folder =
      "(ArgumentException: The log file path has no containing folder, HRESULT 0x80070057)";
  struct Case {
    std::string path;
    void (*arrange)(interim::Files&, const std::string&, const Failure&);
    const Failure* failure;  // what the fake raises
    std::string suffix;
  };
  auto none = [](interim::Files&, const std::string&, const Failure&) {};
  auto open = [](interim::Files& fs, const std::string& p, const Failure& f) {
    fs.fail_open.insert({p, f});
  };
  auto create = [](interim::Files& fs, const std::string& p, const Failure& f) {
    fs.fail_create.insert({std::string(PathDirectory(p)), f});
  };
  auto replay = [](interim::Files& fs, const std::string& p, const Failure& f) {
    fs.fail_writes.insert({p, {1, f}});
  };
  const Case cases[] = {
      {"C:\\", none, nullptr, no_folder},
      {"\\\\srv\\share", none, nullptr, no_folder},
      {"", none, nullptr, no_folder},
      {"reset.log", none, nullptr, no_folder},
      {"C:\\x\\reset.log", open, &denied,
       "(UnauthorizedAccessException: Access is denied., HRESULT 0x80070005)"},
      {"Q:\\x\\reset.log", create, &drive,
       "(DriveNotFoundException: No drive., HRESULT 0x8007000F)"},
      {"C:\\x\\reset.log", replay, &full,
       "(IOException: There is not enough space on the disk., HRESULT 0x80070070)"},
      {"C:\\x:s\\reset.log", open, &unsupported,
       "(NotSupportedException: The path is not supported., HRESULT 0x80131515)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    interim::Platform fake;
    ModuleLog log;
    log.Info("first");
    ASSERT_TRUE(log.AddFile(kFileB));
    if (c.failure != nullptr) c.arrange(fake.files, c.path, *c.failure);

    EXPECT_FALSE(log.AddFile(c.path));
    log.Info("after");

    const std::string first = kStamp + std::string("INFO  first");
    const std::string warn =
        kStamp + ("WARN  Log file " + c.path + " cannot be written " + c.suffix);
    const std::string after = kStamp + std::string("INFO  after");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{first, warn, after}));
    EXPECT_EQ(fake.console.Text(), Crlf({first, warn, after}));
    EXPECT_EQ(fake.files.files[kFileB], Crlf({first, warn, after}));
    EXPECT_EQ(fake.files.files[c.path], "");
    EXPECT_EQ(fake.files.open, std::set<std::string>{kFileB});
  }
}

TEST_F(ModuleLogTest, AddFileLetsOtherFailureKindsThrough) {
  fake_.files.fail_open.insert({kFileA, Failure(FailureKind::kSecurity, "refused")});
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
  ModuleLog log;
  ASSERT_TRUE(log.AddFile(kFileA));
  ASSERT_TRUE(log.AddFile(kFileB));
  fake_.files.fail_close.insert({kFileA, FailureFromWin32(win32::kIoDevice, "device")});
  log.Dispose();
  EXPECT_TRUE(fake_.files.open.empty());
  log.Info("still here");
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(ModuleLogTest, ConcurrentWritersAndAttachmentKeepOneOrder) {
  ModuleLog log;
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&log, t] {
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
  Internals::SetLog(before);
}

}  // namespace
}  // namespace tmnv
