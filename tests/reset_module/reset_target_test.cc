#include "reset_module/reset_target.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/win_path.h"
#include "module_log/module_log.h"
#include "platform/platform.h"
#include "support/fake_network.h"
#include "support/fake_platform.h"
#include "support/fake_processes.h"

namespace tmnv {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeNetwork;
using testing::FakePlatform;
using testing::FakeProcesses;
using testing::FsOp;

constexpr const char* kFallback = "C:\\Recovery\\OEM\\TmNorvane-Nachweis";
constexpr const char* kShare = "\\\\nas\\evidence";

ResetJobTarget Target(std::optional<std::string> volume_path, std::optional<std::string> share,
                      std::optional<std::string> user = std::nullopt,
                      std::optional<std::string> password = std::nullopt) {
  ResetJobTarget target;
  target.VolumePath = std::move(volume_path);
  target.SharePath = std::move(share);
  target.ShareUser = std::move(user);
  target.SharePassword = std::move(password);
  return target;
}

ResetJob JobWith(std::optional<ResetJobTarget> target) {
  ResetJob job;
  job.Target = std::move(target);
  return job;
}

// Level and text of every line written, without the time stamp.
std::vector<std::string> Texts(const ModuleLog& log) {
  std::vector<std::string> texts;
  for (const std::string& line : log.Lines()) texts.push_back(line.substr(21));
  return texts;
}

class ResetTargetTest : public ::testing::Test {
 protected:
  ResetTargetTest() : fake_(platform::Platform{.network = &network_, .processes = &processes_}) {
    fake_.files.AddRoot("C:\\");
  }

  ResetTarget Open(const ResetJob& job, const std::string& volume = "C:\\") {
    return ResetTarget::Open(job, volume, log_);
  }

  // Makes the share's folder appear once a connection call succeeds.
  void ShareFolderAppearsOnConnect() {
    network_.on_connected = [this](const std::string& path) { fake_.files.AddDirectory(path); };
  }

  FakeNetwork network_;
  FakeProcesses processes_;
  FakePlatform fake_;
  ModuleLog log_;
};

TEST_F(ResetTargetTest, ExistingUsbFolderWinsOverTheShareAsWritten) {
  fake_.files.AddDirectory("E:\\Evidence");
  const ResetTarget target = Open(JobWith(Target("E:\\Evidence\\", kShare)));
  EXPECT_EQ(target.Kind(), "USB");
  EXPECT_EQ(target.Root(), "E:\\Evidence\\");
  EXPECT_THAT(processes_.calls, IsEmpty());
  EXPECT_THAT(network_.calls, IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A stick given as a bare drive ("E:") is the root of that drive, as the volume "C:" is the
// root of C: the root stays as written, and the run folders lie below E:\.
TEST_F(ResetTargetTest, UsbFolderGivenAsABareDriveIsItsRoot) {
  fake_.files.AddRoot("E:\\");
  const ResetTarget target = Open(JobWith(Target("E:", kShare)));
  EXPECT_EQ(target.Kind(), "USB");
  EXPECT_EQ(target.Root(), "E:");
  EXPECT_THAT(log_.Lines(), IsEmpty());
  const std::string path =
      target.CreateRunFolder("PC", UtcTime::FromParts(2026, 1, 5, 7, 8, 9)).path;
  EXPECT_EQ(path, "E:\\TMNV-Logs\\PC_20260105_070809");
  EXPECT_TRUE(fake_.files.DirectoryExists(path));
  EXPECT_THAT(network_.calls, IsEmpty());
}

// A stick path that holds U+0000 names no folder: the existing folder before the NUL is not
// taken for it.
TEST_F(ResetTargetTest, UsbFolderHoldingNulIsNotThere) {
  fake_.files.AddDirectory("E:\\Evidence");
  const std::string usb = std::string("E:\\Evidence") + '\0' + "zzz";
  const ResetTarget target = Open(JobWith(Target(usb, std::nullopt)));
  EXPECT_EQ(target.Kind(), "Fallback");
  EXPECT_EQ(target.Root(), kFallback);
}

// A missing stick is reported and the fallback taken; the share is not tried. A relative
// folder counts as missing, since it would be looked for wherever the process runs.
TEST_F(ResetTargetTest, MissingUsbFolderGivesFallbackWithoutTryingTheShare) {
  fake_.files.AddDirectory("C:\\Evidence");
  fake_.files.AddFile("E:\\usb.txt", "x");
  for (const char* usb : {"E:\\Evidence", "Evidence", "E:\\usb.txt"}) {
    SCOPED_TRACE(usb);
    ModuleLog log;
    const ResetTarget target = ResetTarget::Open(JobWith(Target(usb, kShare)), "C:\\", log);
    EXPECT_EQ(target.Kind(), "Fallback");
    EXPECT_EQ(target.Root(), kFallback);
    EXPECT_THAT(Texts(log), ElementsAre("WARN  The USB stick " + std::string(usb) +
                                        " is not there"));
  }
  EXPECT_THAT(processes_.calls, IsEmpty());
  EXPECT_THAT(network_.calls, IsEmpty());
  EXPECT_THAT(fake_.files.Calls(), Not(Contains("DirectoryExists Evidence")));
}

TEST_F(ResetTargetTest, NoTargetGivesFallbackBelowTheVolume) {
  const struct {
    const char* name;
    std::optional<ResetJobTarget> target;
    const char* volume;
    const char* root;
  } cases[] = {
      {"no target", std::nullopt, "C:\\", kFallback},
      {"all members null", Target(std::nullopt, std::nullopt), "C:\\", kFallback},
      {"empty members", Target("", ""), "C:\\", kFallback},
      {"volume without backslash", std::nullopt, "C:", kFallback},
      {"other volume", std::nullopt, "D:\\", "D:\\Recovery\\OEM\\TmNorvane-Nachweis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResetTarget target = Open(JobWith(c.target), c.volume);
    EXPECT_EQ(target.Kind(), "Fallback");
    EXPECT_EQ(target.Root(), c.root);
  }
  EXPECT_THAT(processes_.calls, IsEmpty());
  EXPECT_THAT(network_.calls, IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// An empty USB folder counts as none: the network is started and the share connected, with
// the user and the password handed over as the order has them.
TEST_F(ResetTargetTest, ShareThatConnectsIsTheRoot) {
  ShareFolderAppearsOnConnect();
  network_.codes = {0};
  const ResetTarget target = Open(JobWith(Target("", kShare, "CORP\\backup", "")));
  EXPECT_EQ(target.Kind(), "Network");
  EXPECT_EQ(target.Root(), kShare);
  ASSERT_EQ(processes_.calls.size(), 1u);
  EXPECT_EQ(processes_.calls[0].program, "wpeutil.exe");
  EXPECT_THAT(processes_.calls[0].arguments, ElementsAre("InitializeNetwork"));
  EXPECT_EQ(processes_.calls[0].timeout_ms, 120'000);
  ASSERT_EQ(network_.calls.size(), 1u);
  EXPECT_EQ(network_.calls[0].share_path, kShare);
  EXPECT_EQ(network_.calls[0].user, "CORP\\backup");
  EXPECT_EQ(network_.calls[0].password, "");  // empty, not none
  EXPECT_THAT(fake_.clock.Sleeps(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// Six attempts, each followed by a pause of 10 seconds, then the fallback; the credentials
// appear in no line of the log or the console.
TEST_F(ResetTargetTest, ShareThatNeverConnectsGivesSixWarningsAndFallback) {
  network_.default_code = 53;
  const ResetTarget target =
      Open(JobWith(Target(std::nullopt, kShare, "svc-evidence", "Pa55,word!")));
  EXPECT_EQ(target.Kind(), "Fallback");
  EXPECT_EQ(target.Root(), kFallback);
  std::vector<std::string> expected;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    expected.push_back("WARN  Connecting to \\\\nas\\evidence failed (attempt " +
                       std::to_string(attempt) + ", error 53)");
  }
  EXPECT_EQ(Texts(log_), expected);
  EXPECT_THAT(fake_.clock.Sleeps(), ElementsAre(10'000, 10'000, 10'000, 10'000, 10'000, 10'000));
  ASSERT_EQ(network_.calls.size(), 6u);
  for (const FakeNetwork::Call& call : network_.calls) {
    EXPECT_EQ(call.password, "Pa55,word!");
  }
  for (const std::string& line : log_.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("Pa55"))) << "password in the log";
    EXPECT_THAT(line, Not(HasSubstr("svc-evidence"))) << "user in the log";
  }
  EXPECT_THAT(fake_.console.Text(), Not(HasSubstr("Pa55")));
}

// "Connected" while the folder cannot be reached is a failed attempt with error 0; a later
// attempt that reaches it wins. An empty user goes over as none.
TEST_F(ResetTargetTest, ConnectedButUnreachableShareIsAFailedAttempt) {
  network_.codes = {0, 1326, 0};
  int connects = 0;
  network_.on_connected = [&](const std::string& path) {
    if (++connects == 2) fake_.files.AddDirectory(path);
  };
  const ResetTarget target = Open(JobWith(Target(std::nullopt, kShare, "", std::nullopt)));
  EXPECT_EQ(target.Kind(), "Network");
  EXPECT_THAT(Texts(log_),
              ElementsAre("WARN  Connecting to \\\\nas\\evidence failed (attempt 1, error 0)",
                          "WARN  Connecting to \\\\nas\\evidence failed (attempt 2, error 1326)"));
  EXPECT_THAT(fake_.clock.Sleeps(), ElementsAre(10'000, 10'000));
  ASSERT_EQ(network_.calls.size(), 3u);
  EXPECT_EQ(network_.calls[0].user, std::nullopt);
  EXPECT_EQ(network_.calls[0].password, std::nullopt);
}

// Without wpeutil (outside the recovery environment) or when it hangs, the attempts follow.
TEST_F(ResetTargetTest, NetworkStartProblemsAreWarningsOnly) {
  const struct {
    const char* name;
    std::exception_ptr failure;
    platform::ProcessWait outcome;
    const char* line;
  } cases[] = {
      {"missing", std::make_exception_ptr(WindowsErrorFailure(win32::kFileNotFound)),
       platform::ProcessWait::kEnded,
       "WARN  wpeutil InitializeNetwork failed (Win32Exception: The system cannot find the file "
       "specified., HRESULT 0x80004005)"},
      {"refused", std::make_exception_ptr(Failure(FailureKind::kInvalidOperation, "No process.")),
       platform::ProcessWait::kEnded,
       "WARN  wpeutil InitializeNetwork failed (InvalidOperationException: No process., HRESULT "
       "0x80131509)"},
      {"hangs", nullptr, platform::ProcessWait::kTimedOut,
       "WARN  wpeutil InitializeNetwork did not end within 2 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcesses processes;
    processes.start_failure = c.failure;
    processes.outcome = c.outcome;
    FakeNetwork network;
    network.codes = {0};
    network.on_connected = [&](const std::string& path) { fake_.files.AddDirectory(path); };
    platform::ScopedPlatform scope(platform::Platform{.network = &network,
                                                      .processes = &processes});
    ModuleLog log;
    const ResetTarget target =
        ResetTarget::Open(JobWith(Target(std::nullopt, kShare)), "C:\\", log);
    EXPECT_EQ(target.Kind(), "Network");
    EXPECT_THAT(Texts(log), ElementsAre(c.line));
    EXPECT_EQ(network.calls.size(), 1u);
  }
}

TEST_F(ResetTargetTest, OtherFailuresOfTheNetworkStartPropagate) {
  processes_.start_failure = std::make_exception_ptr(Failure(FailureKind::kArgument, "bad"));
  EXPECT_THROW(Open(JobWith(Target(std::nullopt, kShare))), Failure);
}

class RunFolderTest : public ResetTargetTest {
 protected:
  RunFolderTest() { fake_.files.AddDirectory("E:\\Evidence"); }
  ResetTarget Usb() { return Open(JobWith(Target("E:\\Evidence", std::nullopt))); }
};

TEST_F(RunFolderTest, NameIsTheComputerNameMadeSafeAndTheStartTime) {
  const UtcTime jan5 = UtcTime::FromParts(2026, 1, 5, 7, 8, 9);
  const struct {
    std::optional<std::string> name;
    UtcTime started;
    std::string folder;
  } cases[] = {
      {"A/B:C", jan5, "A_B_C_20260105_070809"},
      {"", jan5, "PC_20260105_070809"},
      {"   ", jan5, "PC_20260105_070809"},
      {std::nullopt, jan5, "PC_20260105_070809"},
      {"\t", jan5, "__20260105_070809"},  // replaced first, so no longer blank
      {"\xC2\xA0", jan5, "PC_20260105_070809"},  // no-break space: blank, not forbidden
      {"Büro:PC7", UtcTime::FromParts(2026, 3, 2, 9, 15, 4, 7'000'000),
       "Büro_PC7_20260302_091504"},
      {std::string("\"<>|:*?\\/\x01\x1F", 11) + std::string(1, '\0') + "x", jan5,
       "____________x_20260105_070809"},
      {"PC..", UtcTime::FromParts(1, 1, 1), "PC.._00010101_000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string path = Usb().CreateRunFolder(c.name, c.started).path;
    EXPECT_EQ(path, "E:\\Evidence\\TMNV-Logs\\" + c.folder);
    EXPECT_TRUE(fake_.files.DirectoryExists(path));
    fake_.files.RemoveDirectory(path);  // several cases share a name
  }
}

TEST_F(RunFolderTest, TakenNamesGetACounterFromTwoOnTheBaseName) {
  const UtcTime started = UtcTime::FromParts(2026, 1, 5, 7, 8, 9);
  const std::string base = "E:\\Evidence\\TMNV-Logs\\PC_20260105_070809";
  fake_.files.AddDirectory(base);
  fake_.files.AddDirectory(base + "_2");
  EXPECT_EQ(Usb().CreateRunFolder("PC", started).path, base + "_3");
  EXPECT_EQ(Usb().CreateRunFolder("PC", started).path, base + "_4");
  EXPECT_TRUE(fake_.files.DirectoryExists(base + "_4"));
}

// Past the last try (the base name, then _2 to _9999) the search ends with an input/output
// failure, as any failure to make the run folder; it never goes on for ever.
TEST_F(RunFolderTest, CounterEndsAfter9999Tries) {
  const UtcTime started = UtcTime::FromParts(2026, 1, 5, 7, 8, 9);
  const std::string base = "E:\\Evidence\\TMNV-Logs\\PC_20260105_070809";
  fake_.files.AddDirectory(base);
  for (int n = 2; n < ResetTarget::kRunFolderTries; ++n) {
    fake_.files.AddDirectory(base + "_" + std::to_string(n));
  }
  const ResetTarget target = Usb();
  EXPECT_EQ(target.CreateRunFolder("PC", started).path, base + "_9999");

  const size_t calls_before = fake_.files.Calls().size();
  try {
    target.CreateRunFolder("PC", started);
    FAIL() << "a tenth thousand try";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.Is(FailureKind::kIo));
    EXPECT_EQ(failure.Win32Code(), win32::kAlreadyExists);
  }
  std::vector<std::string> makes;
  const std::vector<std::string> calls = fake_.files.Calls();
  for (size_t i = calls_before; i < calls.size(); ++i) {
    if (calls[i].starts_with("CreateDirectories ")) makes.push_back(calls[i]);
  }
  EXPECT_EQ(makes.size(), 9'999u);
  EXPECT_EQ(calls.back(), "CreateDirectories " + base + "_9999");
  EXPECT_FALSE(fake_.files.Exists(base + "_10000"));
}

// A folder name Windows would open as a device (a device name before the first dot, in any
// case) gets "_" in place of that dot; the stamp behind a bare device name already makes an
// ordinary name, and names that only look alike stay.
TEST_F(RunFolderTest, DeviceNamesAreNeverTheFolderName) {
  const UtcTime jan5 = UtcTime::FromParts(2026, 1, 5, 7, 8, 9);
  const struct {
    std::string name;
    std::string folder;
  } cases[] = {
      {"CON", "CON_20260105_070809"},
      {"nul.x", "nul_x_20260105_070809"},
      {"Aux.a.b", "Aux_a.b_20260105_070809"},
      {"PRN.", "PRN__20260105_070809"},
      {"com1", "com1_20260105_070809"},
      {"LPT9.txt", "LPT9_txt_20260105_070809"},
      {"COM0", "COM0_20260105_070809"},
      {"LPT10", "LPT10_20260105_070809"},
      {"CONSOLE.x", "CONSOLE.x_20260105_070809"},
      {"xNUL", "xNUL_20260105_070809"},
      {".CON", ".CON_20260105_070809"},
      {"CON:1", "CON_1_20260105_070809"},  // the colon is replaced first: no device name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Usb().CreateRunFolder(c.name, jan5).path;
    EXPECT_EQ(path, "E:\\Evidence\\TMNV-Logs\\" + c.folder);
    EXPECT_TRUE(fake_.files.DirectoryExists(path));
  }
}

// A computer name that would make the folder's name too long for its file system is cut at
// the end of a character (never inside a UTF-8 sequence), so the folder can still be made;
// the counter's names are cut to fit as well.
TEST_F(RunFolderTest, TooLongNamesAreCutAtACharacter) {
  const UtcTime jan5 = UtcTime::FromParts(2026, 1, 5, 7, 8, 9);
  const std::string stamp = "_20260105_070809";
  std::string umlauts;
  for (int i = 0; i < 150; ++i) umlauts += "\xC3\xBC";  // 300 bytes
  const struct {
    std::string name;
    size_t limit;
    std::string computer_part;
  } cases[] = {
      {std::string(300, 'A'), 255, std::string(255 - stamp.size(), 'A')},
      {std::string(239, 'B'), 255, std::string(239, 'B')},  // fits exactly
      {umlauts, 255, umlauts.substr(0, 238)},                // 238 bytes: 119 characters
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 16 + 6, "\xF0\x9F\x98\x80"},
      {"NUL.xyz", 16 + 4, "NUL_"},  // cut, then still no device name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    fake_.files.SetNameLimit(c.limit);
    const ResetTarget target = Usb();
    const std::string path = target.CreateRunFolder(c.name, jan5).path;
    EXPECT_EQ(path, "E:\\Evidence\\TMNV-Logs\\" + c.computer_part + stamp);
    EXPECT_LE(PathFileName(path).size(), c.limit);
    EXPECT_TRUE(fake_.files.DirectoryExists(path));
    // The next run of the same second: the counter's name is cut to fit too.
    const std::string second = target.CreateRunFolder(c.name, jan5).path;
    EXPECT_LE(PathFileName(second).size(), c.limit);
    EXPECT_TRUE(second.ends_with(stamp + "_2")) << second;
    fake_.files.RemoveDirectory(path);
    fake_.files.RemoveDirectory(second);
  }
}

// Any entry at the run folder's name counts as taken, whatever its kind: the run makes a
// folder of its own with the next counter, never giving up the target for it.
TEST_F(RunFolderTest, AnyEntryInTheWayMakesTheSearchGoOn) {
  const UtcTime started = UtcTime::FromParts(2026, 1, 5, 7, 8, 9);
  const std::string base = "E:\\Evidence\\TMNV-Logs\\PC_20260105_070809";
  const struct {
    const char* name;
    std::function<void(testing::FakeFileSystem&)> plant;
  } cases[] = {
      {"file", [&](testing::FakeFileSystem& f) { f.AddFile(base, "x"); }},
      {"link to a folder", [&](testing::FakeFileSystem& f) { f.AddLink(base, "E:\\Other"); }},
      {"link that leads nowhere",
       [&](testing::FakeFileSystem& f) { f.AddLink(base, "E:\\Missing"); }},
  };
  fake_.files.AddDirectory("E:\\Other");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(fake_.files);
    const RunFolder made = Usb().CreateRunFolder("PC", started);
    EXPECT_EQ(made.path, base + "_2");
    ASSERT_NE(made.folder, nullptr);
    EXPECT_TRUE(fake_.files.DirectoryExists(base + "_2"));
    fake_.files.Remove(base);
    fake_.files.Remove(base + "_2");
  }
}

// A folder swapped the moment it was made sends the search on, but only so often: a file
// system where that happens every time gets no folder for each of the thousands of names.
TEST_F(RunFolderTest, FoldersSwappedOnEveryTryEndTheSearch) {
  fake_.files.AddDirectory("E:\\Evidence\\TMNV-Logs");
  fake_.files.FailOn(FsOp::kCreateDirectories, "*", win32::kCantAccessFile,
                     testing::FakeFileSystem::kAlways);
  try {
    Usb().CreateRunFolder("PC", UtcTime::FromParts(2026, 1, 5, 7, 8, 9));
    FAIL() << "a run folder was made";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Win32Code(), win32::kCantAccessFile);
  }
  int tries = 0;
  for (const std::string& call : fake_.files.Calls()) {
    if (call.find("TMNV-Logs\\PC_") != std::string::npos) ++tries;
  }
  EXPECT_EQ(tries, ResetTarget::kRunFolderSwaps + 1);
}

// The way to the run folder is walked one folder at a time, without following a link: a link
// in place of the evidence root refuses the target (1920); one in place of "TMNV-Logs", a name
// of the run's own, is passed by the next free name, as a run folder's name is. Nothing is
// made where a link leads.
TEST_F(RunFolderTest, LinkOnTheWayIsNeverFollowed) {
  for (const char* link : {"E:\\Evidence", "E:\\Evidence\\TMNV-Logs"}) {
    SCOPED_TRACE(link);
    fake_.files.Remove("E:\\Evidence");
    fake_.files.AddDirectory("E:\\Host");
    const bool root = std::string(link) == "E:\\Evidence";
    if (!root) fake_.files.AddDirectory("E:\\Evidence");
    fake_.files.AddLink(link, "E:\\Host");
    try {
      const RunFolder made = Usb().CreateRunFolder("PC", UtcTime::FromParts(2026, 1, 5, 7, 8, 9));
      EXPECT_FALSE(root) << "followed the link";
      EXPECT_EQ(made.path, "E:\\Evidence\\TMNV-Logs_2\\PC_20260105_070809");
    } catch (const Failure& failure) {
      EXPECT_TRUE(root);
      EXPECT_TRUE(failure.Is(FailureKind::kIo));
      EXPECT_EQ(failure.Win32Code(), win32::kCantAccessFile);
    }
    for (const std::string& path : fake_.files.AllPaths()) {
      EXPECT_FALSE(path.starts_with("E:\\Host\\")) << path;
    }
  }
}

TEST_F(ResetTargetTest, FallbackRunFolderIsCreatedWithEveryFolderAbove) {
  const ResetTarget target = Open(JobWith(std::nullopt));
  const std::string path =
      target.CreateRunFolder("WS-01", UtcTime::FromParts(2026, 1, 5, 7, 8, 9)).path;
  EXPECT_EQ(path, std::string(kFallback) + "\\TMNV-Logs\\WS-01_20260105_070809");
  EXPECT_TRUE(fake_.files.DirectoryExists(path));
}

// With no usable volume the fallback root is relative; nothing is created in whatever folder
// the process runs in.
TEST_F(ResetTargetTest, RelativeFallbackRootCreatesNothing) {
  const ResetTarget target = Open(JobWith(std::nullopt), "");
  EXPECT_EQ(target.Root(), "Recovery\\OEM\\TmNorvane-Nachweis");
  const std::vector<std::string> before = fake_.files.AllPaths();
  try {
    target.CreateRunFolder("PC", UtcTime::FromParts(2026, 1, 5, 7, 8, 9));
    FAIL() << "created a run folder on a relative root";
  } catch (const Failure& failure) {
    EXPECT_TRUE(failure.Is(FailureKind::kIo));
  }
  EXPECT_EQ(fake_.files.AllPaths(), before);
  EXPECT_THAT(fake_.files.Calls(), IsEmpty());
}

}  // namespace
}  // namespace tmnv
