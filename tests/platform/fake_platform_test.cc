/*
 * Checks that the fake file system mimics Windows on path case, links, read-only entries, open
 * files and error codes, that its injected faults fire at the set count, and that FakePlatform
 * installs its fakes only for its own lifetime.
 */
#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tmnv::testing {
namespace {

namespace attr = platform::attr;

// Returns the Win32 code of the Failure the call throws, or 0 when it returns, so 0 means success
// in the expectations below.
uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Failure& failure) {
    return failure.Win32Code();
  }
  return 0;
}

TEST(FakeFileSystemTest, BehavesLikeWindowsOnPathsCaseAndLinks) {
  FakeFileSystem fs;
  fs.AddFile("C:\\Windows.old\\a\\f.txt", "old");
  fs.AddDirectory("C:\\Data");
  fs.AddFile("C:\\Data\\keep.txt", "live");
  fs.AddLink("C:\\Windows.old\\junction", "C:\\Data");

  // Lower case and forward slashes still find the folder that was added with backslashes and other
  // case.
  EXPECT_TRUE(fs.DirectoryExists("c:/windows.OLD/A"));
  EXPECT_EQ(fs.ReadAllBytes("C:\\WINDOWS.OLD\\a\\F.TXT", UINT64_MAX), "old");
  EXPECT_TRUE(fs.DirectoryExists("C:\\Windows.old\\junction"));
  const std::vector<platform::DirectoryEntry> entries = fs.ListDirectory("C:\\Windows.old");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[1].attributes, attr::kDirectory | attr::kReparsePoint);
  // Removing the junction takes away only the link: the target folder's file is still there
  // afterwards.
  fs.RemoveDirectory("C:\\Windows.old\\junction");
  EXPECT_EQ(fs.Content("C:\\Data\\keep.txt"), "live");

  EXPECT_EQ(CodeOf([&] { fs.RemoveDirectory("C:\\Windows.old"); }), 145u);
  EXPECT_EQ(CodeOf([&] { fs.ReadAllBytes("C:\\Data", UINT64_MAX); }), 5u);
  // 2 for a missing file, 3 for a missing folder, 15 for an unknown drive, 3 for a share path.
  EXPECT_EQ(CodeOf([&] { fs.ReadAllBytes("C:\\Data\\none", UINT64_MAX); }), 2u);
  EXPECT_EQ(CodeOf([&] { fs.ReadAllBytes("C:\\none\\none", UINT64_MAX); }), 3u);
  EXPECT_EQ(CodeOf([&] { fs.ReadAllBytes("Q:\\x", UINT64_MAX); }), 15u);
  EXPECT_EQ(CodeOf([&] { fs.ReadAllBytes("\\\\srv\\share\\x", UINT64_MAX); }), 3u);
  // Deleting a missing file is no error, but a missing folder still gives 3.
  EXPECT_EQ(CodeOf([&] { fs.DeleteFile("C:\\Data\\none"); }), 0u);
  EXPECT_EQ(CodeOf([&] { fs.DeleteFile("C:\\none\\none"); }), 3u);
}

TEST(FakeFileSystemTest, KeepsTheWindowsRulesForReadOnlyAndOpenFiles) {
  FakeFileSystem fs;
  fs.AddFile("C:\\ro.txt", "", attr::kReadOnly | attr::kHidden | attr::kSystem);
  fs.AddDirectory("C:\\rodir", attr::kReadOnly);
  // Read-only entries refuse deletion with 5 until SetAttributes drops the flag below.
  EXPECT_EQ(CodeOf([&] { fs.DeleteFile("C:\\ro.txt"); }), 5u);
  EXPECT_EQ(CodeOf([&] { fs.RemoveDirectory("C:\\rodir"); }), 5u);
  fs.SetAttributes("C:\\ro.txt", attr::kNormal);
  fs.SetAttributes("C:\\rodir", attr::kDirectory);
  EXPECT_EQ(fs.GetAttributes("C:\\ro.txt"), attr::kNormal);
  fs.DeleteFile("C:\\ro.txt");
  fs.RemoveDirectory("C:\\rodir");

  // The .. is resolved, so the file opens as C:\reset.log, the name the later calls use.
  std::unique_ptr<platform::OutputFile> log = fs.OpenAppend("C:\\run\\..\\reset.log");
  log->Write("line 1\r\n");
  // An open file cannot be deleted: 32 until Close releases it.
  EXPECT_EQ(CodeOf([&] { fs.DeleteFile("C:\\reset.log"); }), 32u);
  EXPECT_EQ(fs.OpenFiles(), std::vector<std::string>{"C:\\reset.log"});
  log->Close();
  EXPECT_TRUE(fs.OpenFiles().empty());
  EXPECT_EQ(fs.Content("C:\\reset.log"), "line 1\r\n");
}

TEST(FakeFileSystemTest, InjectedFaultsFireAfterTheirCountAndForTheirTimes) {
  FakeFileSystem fs;
  fs.AddDirectory("C:\\");
  // The first two writes pass; the third fails with 112 once and its data is lost, so the content
  // ends as 124.
  fs.FailOn(FsOp::kWrite, "c:\\LOG.txt", 112, /*times=*/1, /*after=*/2);
  // The star matches any path, and kAlways keeps the fault for every call.
  fs.FailOn(FsOp::kDeleteFile, "*", 32, FakeFileSystem::kAlways);
  // A whole Failure can be injected instead of a code; it fires once, as the later listing
  // succeeds.
  fs.FailOn(FsOp::kListDirectory, "C:\\", Failure(FailureKind::kNotSupported, "no"));
  std::unique_ptr<platform::OutputFile> file = fs.OpenAppend("C:\\log.txt");
  file->Write("1");
  file->Write("2");
  EXPECT_EQ(CodeOf([&] { file->Write("3"); }), 112u);
  file->Write("4");
  EXPECT_EQ(fs.Content("C:\\log.txt"), "124");
  EXPECT_EQ(CodeOf([&] { fs.DeleteFile("C:\\a"); }), 32u);
  EXPECT_EQ(CodeOf([&] { fs.DeleteFile("C:\\b"); }), 32u);
  try {
    fs.ListDirectory("C:\\");
    ADD_FAILURE();
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kNotSupported);
  }
  EXPECT_TRUE(fs.ListDirectory("C:\\").size() == 1);
  fs.FailOn(FsOp::kDirectoryExists, "C:\\", 5);
  EXPECT_FALSE(fs.DirectoryExists("C:\\"));  // never fails: an unseen folder is no folder
}

TEST(FakePlatformTest, InstallsItsFakesForItsLife) {
  const platform::Platform before = platform::Current();
  {
    FakePlatform fake;
    // Registry names are matched regardless of case, as the lower-case open and value name below
    // show.
    fake.registry.SetString("SOFTWARE\\Microsoft\\RecoveryEnvironment", "TargetOS", "D:\\W");
    fake.registry.RefuseOpen("SYSTEM\\CurrentControlSet\\Control\\MiniNT");
    fake.registry.RefuseWrite("SYSTEM\\CurrentControlSet\\Control\\FileSystem");

    EXPECT_EQ(&platform::Files(), &fake.files);
    std::unique_ptr<platform::RegistryKey> key = platform::Reg().OpenLocalMachineKey(
        "software\\microsoft\\recoveryenvironment", platform::kKeyRead);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetString("targetos"), "D:\\W");
    // A key opened with kKeyRead refuses writes with 5.
    EXPECT_EQ(CodeOf([&] { key->SetDword("x", 1); }), 5u);
    EXPECT_THROW(platform::Reg().OpenLocalMachineKey("SYSTEM\\CurrentControlSet\\Control\\MiniNT",
                                                     platform::kKeyRead),
                 Failure);
    EXPECT_NE(platform::Reg().OpenLocalMachineKey("SYSTEM\\CurrentControlSet\\Control\\FileSystem",
                                                  platform::kKeyRead),
              nullptr);
    EXPECT_THROW(platform::Reg().OpenLocalMachineKey(
                     "SYSTEM\\CurrentControlSet\\Control\\FileSystem", platform::kKeyReadWrite),
                 Failure);

    const UtcTime start = platform::Time().UtcNow();
    platform::Time().Sleep(1500);
    // Sleep takes milliseconds and the fake clock counts 100-nanosecond ticks: 1500 ms × 10,000 =
    // 15,000,000.
    EXPECT_EQ(platform::Time().UtcNow().Ticks() - start.Ticks(), 15'000'000);
    EXPECT_EQ(fake.clock.Sleeps(), std::vector<int64_t>{1500});
    EXPECT_EQ(platform::Rng().NewGuid().ToHyphenated(), "00000000-0000-4000-8000-000000000001");
    platform::Out().Write("a\r\nb\r\n");
    EXPECT_EQ(fake.console.Lines(), (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(platform::Current().files, before.files);
  EXPECT_EQ(platform::Current().registry, before.registry);
}

}  // namespace
}  // namespace tmnv::testing
