#include "reset_module/program.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/failure.h"
#include "reset_module/ssd_trim.h"
#include "support/fake_platform.h"

namespace tmnv {
namespace {

using testing::FakePlatform;

// Every expected line begins with this fixed stamp and its trailing space, so the expected lines
// only match if the fake platform's clock yields exactly this time.
constexpr char kStamp[] = "2026-03-01 14:05:09Z ";
// Registry key whose presence Main takes as being in WinRE; the cases make it present, leave it
// out or make it refuse to open.
constexpr char kMiniNt[] = "SYSTEM\\CurrentControlSet\\Control\\MiniNT";
// Folder the run receives whenever no --folder value is given, as every case without --folder
// expects it.
constexpr char kProgramFolder[] = "X:\\Sources\\Recovery\\Tools\\";
// Line Main logs and prints when no volume is given and the MiniNT key is missing; no run is
// called in that case.
const std::string kNotWinRe =
    kStamp + std::string("ERROR Not in WinRE; give the volume with --volume");

// What one call of the run hook received; compared with the case's expectation through the
// defaulted ==.
struct RunCall {
  std::string folder;
  std::optional<std::string> volume;
  bool dry_run = false;
  friend bool operator==(const RunCall&, const RunCall&) = default;
};

// Lets gtest print a RunCall in failure messages; a missing volume prints as none, so it is told
// apart from an empty volume, which prints as two quotes.
void PrintTo(const RunCall& c, std::ostream* os) {
  *os << "{" << c.folder << ", " << (c.volume ? "\"" + *c.volume + "\"" : "none") << ", "
      << c.dry_run << "}";
}

// How a case prepares the MiniNT key: absent, present, or present but refusing to be opened.
enum class MiniNt { kMissing, kPresent, kDenied };

class ProgramTest : public ::testing::Test {
 protected:
  // Clears the run hook so that no later test calls a lambda that captured locals of a finished
  // test.
  ~ProgramTest() override { Program::SetRunForTesting(nullptr); }

  // Only RecoveryEnvironmentIsTheMiniNtKey uses this one; the looping tests make a fresh
  // FakePlatform per case so that registry opens, file calls and console text belong to that case
  // alone.
  FakePlatform fake_;
};

// Options match in any case (--VOLUME, --Volume, --FOLDER); an option that takes a value takes the
// next argument whatever it looks like, and a later repeat wins. A bare non-option such as x is
// ignored silently, while an argument starting with a dash that is no option is warned about;
// /volume is neither.
TEST_F(ProgramTest, CommandLineDecidesWhatTheRunReceives) {
  struct Case {
    std::vector<std::string> args;
    MiniNt mini_nt;
    std::optional<RunCall> run;  // none: no run, the ERROR line instead
    // Ignored arguments that look like options: each gets a WARN line before anything else.
    std::vector<std::string> warned = {};
  };
  const Case cases[] = {
      {{}, MiniNt::kMissing, std::nullopt},
      {{}, MiniNt::kPresent, RunCall{kProgramFolder, std::nullopt, false}},
      {{"--VOLUME", "C:\\"}, MiniNt::kMissing, RunCall{kProgramFolder, "C:\\", false}},
      {{"--Volume", ""}, MiniNt::kMissing, RunCall{kProgramFolder, "", false}},
      {{"--volume"}, MiniNt::kMissing, std::nullopt},
      {{"--volume"}, MiniNt::kPresent, RunCall{kProgramFolder, std::nullopt, false}},
      {{"--folder", "--dry-run"}, MiniNt::kPresent, RunCall{"--dry-run", std::nullopt, false}},
      {{"--folder", "D:\\a", "--FOLDER", "D:\\b"},
       MiniNt::kPresent,
       RunCall{"D:\\b", std::nullopt, false}},
      {{"--volume", "C:\\", "--volume", "--folder"},
       MiniNt::kMissing,
       RunCall{kProgramFolder, "--folder", false}},
      {{"--dry-run", "x", "--Dry-Run"},
       MiniNt::kPresent,
       RunCall{kProgramFolder, std::nullopt, true}},
      // A misspelt option is ignored as any other argument, but said so: the run is a real one.
      {{"--volume", "C:\\", "--dryrun", "-n"},
       MiniNt::kMissing,
       RunCall{kProgramFolder, "C:\\", false},
       {"--dryrun", "-n"}},
      {{"--volum", "C:\\"}, MiniNt::kMissing, std::nullopt, {"--volum"}},
      {{"--folder", "e:\\Order Folder\\", "--dry-run", "--volume", "e:"},
       MiniNt::kMissing,
       RunCall{"e:\\Order Folder\\", "e:", true}},
      {{"--volume=C:", "-volume", "D:", "/volume", "E:"},
       MiniNt::kMissing,
       std::nullopt,
       {"--volume=C:", "-volume"}},
      // A given volume skips the registry: a refused key is never asked.
      {{"--volume", "C:\\"}, MiniNt::kDenied, RunCall{kProgramFolder, "C:\\", false}},
  };
  for (const Case& c : cases) {
    // The MiniNt value prints as its enum number: 0 missing, 1 present, 2 denied.
    SCOPED_TRACE(::testing::PrintToString(c.args) + " MiniNT " +
                 std::to_string(static_cast<int>(c.mini_nt)));
    FakePlatform fake;
    fake.files.AddRoot("C:\\");
    if (c.mini_nt == MiniNt::kPresent) fake.registry.AddKey(kMiniNt);
    if (c.mini_nt == MiniNt::kDenied) fake.registry.RefuseOpen(kMiniNt);
    std::vector<RunCall> calls;
    ModuleLog* run_log = nullptr;
    // The hook records what Main passed and which log it used, so the test can check the run
    // shares the log Main keeps in Internals.
    Program::SetRunForTesting([&](const std::string& folder, ModuleLog& log, bool dry_run,
                                  const std::optional<std::string>& volume) {
      calls.push_back({folder, volume, dry_run});
      run_log = &log;
    });

    // Main returns 0 in every case, also when it refuses to start a run.
    EXPECT_EQ(Program::Main(c.args), 0);

    // Main's log stays reachable through Internals::Log() after Main has returned.
    ASSERT_NE(Internals::Log(), nullptr);
    std::vector<std::string> lines;
    // Expected order: one WARN per ignored option-like argument first, then the ERROR line only
    // when no run happens.
    for (const std::string& argument : c.warned) {
      lines.push_back(kStamp + std::string("WARN  The argument ") + argument +
                      " is no option and is ignored; the options are --volume, --folder and "
                      "--dry-run");
    }
    if (!c.run) lines.push_back(kNotWinRe);
    std::string console;
    // The console is expected to hold exactly the log's lines, each ended by CRLF, and nothing
    // more.
    for (const std::string& line : lines) console += line + "\r\n";
    EXPECT_EQ(Internals::Log()->Lines(), lines);
    EXPECT_EQ(fake.console.Text(), console);
    if (c.run) {
      // Exactly one call with the expected arguments, and on the very log Main keeps.
      EXPECT_EQ(calls, std::vector<RunCall>{*c.run});
      EXPECT_EQ(run_log, Internals::Log());
    } else {
      EXPECT_TRUE(calls.empty());
      // Without a run no file call happens at all, so the refusal writes no log file either.
      EXPECT_EQ(fake.files.Calls(), std::vector<std::string>{});
    }
    // The registry is asked only when no volume was given.
    EXPECT_EQ(fake.registry.Opened().size(), c.run && c.run->volume ? 0u : 1u);
  }
}

// Asking for help prints the usage and nothing else: no run, no registry, no file, no log
// line, even when a volume is given. As the value of an option the word is only a value.
TEST_F(ProgramTest, HelpPrintsTheUsageAndDoesNothingElse) {
  // Help is -h or --help in any case and at any position, but never as the value of --folder or
  // --volume, and not in forms such as --help=1, -help or /?.
  const struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--volume", "C:\\", "--dry-run", "--HELP"}, true},
      {{"-H", "--volume", "C:\\"}, true},
      {{"--folder", "--help", "--volume", "C:\\"}, false},
      {{"--volume", "-h"}, false},
      {{"--help=1", "-help", "/?"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakePlatform fake;
    fake.files.AddRoot("C:\\");
    // Kept to show that help leaves the process log as it was, while every other start replaces
    // it.
    ModuleLog* const log_before = Internals::Log();
    int runs = 0;
    Program::SetRunForTesting(
        [&](const std::string&, ModuleLog&, bool, const std::optional<std::string>&) { ++runs; });

    EXPECT_EQ(Program::Main(c.args), 0);

    if (c.help) {
      EXPECT_EQ(runs, 0);
      EXPECT_TRUE(fake.console.Text().starts_with("Usage: reset-module [--volume VOLUME] "))
          << fake.console.Text();
      EXPECT_NE(fake.console.Text().find("Recovery\\OEM\\TmNorvane-Nachweis"), std::string::npos);
      EXPECT_EQ(Internals::Log(), log_before);  // no log of its own
      EXPECT_TRUE(fake.registry.Opened().empty());
      EXPECT_EQ(fake.files.Calls(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(fake.console.Text().find("Usage:"), std::string::npos);
      // Any start that is not help makes a log of its own, so Internals::Log() changes.
      EXPECT_NE(Internals::Log(), log_before);
    }
  }
}

// Three ways a failure can leave the work: a Failure and a plain C++ exception thrown by the run,
// and a refused MiniNT key when no volume is given. Each must end as the same ERROR line, last in
// memory and on the console, with no file left open.
TEST_F(ProgramTest, EveryEscapingFailureEndsAsStoppedLineWithTheLogClosed) {
  struct Case {
    const char* name;
    MiniNt mini_nt;
    std::vector<std::string> args;
    // Null for the registry case: there Main fails on the key before the run, so the hook is never
    // reached.
    void (*raise)();
    // Exception kind, message and HRESULT as the ERROR line shows them.
    std::string suffix;
  };
  const Case cases[] = {
      {"failure from the run",
       MiniNt::kMissing,
       {"--volume", "C:\\"},
       [] { throw Failure(FailureKind::kNotSupported, "not here"); },
       "(NotSupportedException: not here, HRESULT 0x80131515)"},
      {"C++ exception from the run",
       MiniNt::kMissing,
       {"--volume", "C:\\"},
       [] { throw std::runtime_error("broken"); },
       "(Exception: broken, HRESULT 0x80131500)"},
      {"refused registry key",
       MiniNt::kDenied,
       {},
       nullptr,
       "(SecurityException: Requested registry access is not allowed., HRESULT 0x8013150A)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.files.AddRoot("C:\\");
    if (c.mini_nt == MiniNt::kDenied) fake.registry.RefuseOpen(kMiniNt);
    const char* const file = "C:\\Recovery\\run\\reset.log";
    auto raise = c.raise;
    Program::SetRunForTesting(
        [&](const std::string&, ModuleLog& log, bool, const std::optional<std::string>&) {
          // An ASSERT inside the lambda only returns from the lambda; its failure is still
          // recorded for the test.
          ASSERT_TRUE(log.AddFile(file));
          log.Info("working");
          raise();
        });

    EXPECT_EQ(Program::Main(c.args), 0);

    // The part in parentheses differs by case; the rest of the line is the same for every kind of
    // failure.
    const std::string stopped = kStamp + ("ERROR The reset module stopped " + c.suffix);
    ASSERT_NE(Internals::Log(), nullptr);
    const std::vector<std::string> lines = Internals::Log()->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), stopped);
    EXPECT_TRUE(fake.console.Text().ends_with(stopped + "\r\n"));
    // Holds also for the exception path: the log file opened by the run was closed before Main
    // returned.
    EXPECT_TRUE(fake.files.OpenFiles().empty());  // closed on this path too
    // Only where the run opened the file: it holds the INFO line and then the stop line, so the
    // stop line was written before the file was closed.
    if (raise != nullptr) {
      EXPECT_EQ(fake.files.Content(file),
                kStamp + std::string("INFO  working\r\n") + stopped + "\r\n");
    }
  }
}

// A log file that refuses its writes or its closing, whatever the failure, never ends the
// process: the last-resort line still reaches the memory and the console, and Main returns 0.
TEST_F(ProgramTest, LogFileFailuresNeverLeaveTheEntry) {
  const struct {
    const char* name;
    testing::FsOp op;
    Failure failure;
  } cases[] = {
      {"write denied", testing::FsOp::kWrite, FailureFromWin32(win32::kAccessDenied, "denied")},
      {"write of another kind", testing::FsOp::kWrite, Failure(FailureKind::kOther, "odd")},
      {"flush denied", testing::FsOp::kFlush, FailureFromWin32(win32::kAccessDenied, "denied")},
      {"close failing", testing::FsOp::kClose, Failure(FailureKind::kSecurity, "no")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.files.AddRoot("C:\\");
    const char* const file = "C:\\Recovery\\run\\reset.log";
    // A write fault lets the replay through, so that the run's own line meets it.
    fake.files.FailOn(c.op, file, c.failure, testing::FakeFileSystem::kAlways,
                      c.op == testing::FsOp::kWrite ? 1 : 0);
    // First logged before the file is added, then again after, so the file receives lines both by
    // replay and directly.
    Program::SetRunForTesting(
        [&](const std::string&, ModuleLog& log, bool, const std::optional<std::string>&) {
          log.Info("first");
          ASSERT_TRUE(log.AddFile(file));
          log.Info("working");
          throw Failure(FailureKind::kNotSupported, "not here");
        });

    // Main still returns 0 although the log file's write, flush or close fails.
    EXPECT_EQ(Program::Main({"--volume", "C:\\"}), 0);

    const std::string stopped = kStamp + std::string(
        "ERROR The reset module stopped (NotSupportedException: not here, HRESULT 0x80131515)");
    // The in-memory log keeps the stop line last, whatever the file did.
    EXPECT_EQ(Internals::Log()->Lines().back(), stopped);
    EXPECT_TRUE(fake.console.Text().ends_with(stopped + "\r\n"));
    // No file stays open, also in the case where closing itself failed.
    EXPECT_TRUE(fake.files.OpenFiles().empty());
  }
}

// The fixture's fake registry starts without the key: false first, true once the key exists, and a
// refused open is a security Failure, never a plain false.
TEST_F(ProgramTest, RecoveryEnvironmentIsTheMiniNtKey) {
  EXPECT_FALSE(SsdTrim::IsRecoveryEnvironment());
  // Opened read-only: a key that refuses writing still counts.
  fake_.registry.RefuseWrite(kMiniNt);
  EXPECT_TRUE(SsdTrim::IsRecoveryEnvironment());
  // Both calls opened the key, the first one also when the key was missing.
  EXPECT_EQ(fake_.registry.Opened(), (std::vector<std::string>{kMiniNt, kMiniNt}));
  fake_.registry.RefuseOpen(kMiniNt);
  // A refused open throws instead of returning, so a denied key can never be taken as being
  // outside WinRE.
  try {
    SsdTrim::IsRecoveryEnvironment();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.Kind(), FailureKind::kSecurity);
  }
}

}  // namespace
}  // namespace tmnv
