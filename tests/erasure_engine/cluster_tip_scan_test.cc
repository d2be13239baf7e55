#include "erasure_engine/cluster_tip_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "cluster_tip_fixture.h"
#include "platform/folders.h"
#include "support/file_system_wrapper.h"

namespace tmnv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A folder's own files first, then each subfolder's whole tree; a junction is not followed and
// a folder that cannot be listed is left out, as an error, while the scan goes on.
TEST_F(ClusterTipTest, ScanOrderJunctionsAndUnlistableFolders) {
  FakeFileSystem& files = Platform().files;
  files.AddFile("C:\\f1");
  files.AddDirectory("C:\\d1");
  files.AddFile("C:\\d1\\x");
  files.AddDirectory("C:\\d1\\deep");
  files.AddFile("C:\\d1\\deep\\y");
  files.AddFile("C:\\f2");
  files.AddDirectory("C:\\locked");
  files.AddFile("C:\\locked\\secret");
  files.AddLink("C:\\jump", "C:\\d1");
  files.AddDirectory("C:\\d2");
  files.AddFile("C:\\d2\\z");
  files.FailOn(FsOp::kListDirectory, "C:\\locked", 5);

  EXPECT_THAT(wiper_.EnumerateFiles("C:\\", nullptr),
              ElementsAre("C:\\f1", "C:\\f2", "C:\\d1\\x", "C:\\d1\\deep\\y", "C:\\d2\\z"));
  EXPECT_THAT(LinesAt("DEBUG"),
              ElementsAre("Not following reparse point during cluster tip enumeration: C:\\jump"));
  EXPECT_THAT(LinesAt("ERROR"),
              ElementsAre(HasSubstr("Access denied enumerating directory: C:\\locked")));
  EXPECT_FALSE(wiper_.Cancelled);
}

// Entries whose names Windows cannot hold are never reached: a folder so named is not walked
// ("docs\..\docs" would lead back to docs itself and on without end) and a file so named never
// reaches the wipe. Their tips stay, so each one is an error of the phase, named in an error
// event; the files beside them are wiped.
TEST_F(ClusterTipTest, NamesWindowsCannotHoldAreErrorsOfThePhase) {
  AddFile("C:\\docs\\a.bin", std::string(1000, 'a'), 4096);
  Platform().files.AddUnusableName("C:\\docs", "docs\\..\\docs", platform::attr::kDirectory);
  Platform().files.AddUnusableName("C:\\docs", "..\\docs\\a.bin");
  AddFile("C:\\b.bin", std::string(1000, 'b'), 4096);

  EXPECT_TRUE(Wipe());

  EXPECT_EQ(wiper_.FilesTotal, 2);
  EXPECT_EQ(wiper_.FilesWiped, 2);
  EXPECT_EQ(wiper_.FilesSkipped, 0);
  EXPECT_EQ(wiper_.FilesFailed, 0);
  std::vector<std::string> named;
  for (const EraseProgressData& event : events_) {
    if (event.IsError) named.push_back(event.ItemName + " " + std::to_string(event.Win32Error));
  }
  EXPECT_THAT(named, ElementsAre("\"docs\\..\\docs\" in C:\\docs 123",
                                 "\"..\\docs\\a.bin\" in C:\\docs 123"));
  EXPECT_THAT(
      LinesAt("ERROR"),
      ElementsAre("Skipping cluster tips of \"docs\\..\\docs\" in C:\\docs: Windows cannot "
                  "hold its name",
                  "Skipping cluster tips of \"..\\docs\\a.bin\" in C:\\docs: Windows cannot "
                  "hold its name"));
  EXPECT_THAT(LinesAt("INFO"), ElementsAre(HasSubstr("), 0 skipped, 0 failed")));
  for (const std::string& call : Platform().files.Calls()) {
    EXPECT_THAT(call, ::testing::Not(HasSubstr(std::string(1, platform::kUnusableNameMark))));
  }
}

// A folder's named streams have tips as a file's do: the folder, the root included, is in the
// list for them, and only its named streams are opened. A folder without any is not listed.
TEST_F(ClusterTipTest, FoldersNamedStreamsAreWiped) {
  Platform().files.AddDirectory("C:\\d");
  Platform().files.AddDirectory("C:\\plain");
  Streams().AddStream("C:\\", ":root:$DATA", std::string(100, 'r'), 4096);
  Streams().AddStream("C:\\d", ":thumbs:$DATA", std::string(2100, 't'), 4096);
  AddFile("C:\\d\\f.bin", std::string(1000, 'f'), 4096);
  AddFile("C:\\plain\\g.bin", std::string(4096, 'g'), 4096);

  EXPECT_THAT(wiper_.EnumerateFiles("C:\\", nullptr),
              ElementsAre("C:\\", "C:\\d", "C:\\d\\f.bin", "C:\\plain\\g.bin"));
  ASSERT_TRUE(Wipe());

  EXPECT_EQ(wiper_.FilesTotal, 4);
  EXPECT_EQ(wiper_.FilesWiped, 3);
  EXPECT_EQ(wiper_.BytesWiped, (4096 - 100) + (4096 - 2100) + (4096 - 1000));
  std::vector<std::string> opened;
  for (const std::string& call : CallsStartingWith("Open ")) opened.push_back(call.substr(5));
  EXPECT_THAT(opened, ElementsAre("C:\\:root:$DATA", "C:\\d:thumbs:$DATA", "C:\\d\\f.bin",
                                  "C:\\plain\\g.bin"));
  EXPECT_EQ(Streams().Find("C:\\d:thumbs:$DATA")->content, std::string(2100, 't'));
  EXPECT_THAT(LinesAt("ERROR"), ::testing::IsEmpty());
}

// The scan's list keeps a folder once for the files found in it one after another, and gives
// every file's full path back in the order added, with the identity it was listed with, also
// when a folder comes back after another.
TEST(ScannedFilesTest, GivesEveryPathInTheOrderAdded) {
  ScannedFiles files;
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(files.begin() == files.end());
  files.Add("C:\\", "a.txt", {7, 1});
  files.Add("C:\\", "b", {7, 2});
  files.Add("C:\\Windows\\System32", "kernel32.dll", {7, 3});
  files.Add("C:\\", "c", {7, 4});
  files.Add("C:\\Windows\\System32", "x", {7, 5});
  EXPECT_EQ(files.size(), 5u);
  EXPECT_THAT(files, ElementsAre("C:\\a.txt", "C:\\b", "C:\\Windows\\System32\\kernel32.dll",
                                 "C:\\c", "C:\\Windows\\System32\\x"));
  std::vector<uint64_t> indexes;
  for (auto it = files.begin(); it != files.end(); ++it) {
    EXPECT_EQ(it.Identity().volume, 7u) << *it;
    indexes.push_back(it.Identity().index);
  }
  EXPECT_THAT(indexes, ElementsAre(1, 2, 3, 4, 5));
  using namespace std::string_literals;
  EXPECT_THROW(files.Add("C:\\", "\0..\\x"s, {7, 6}), Failure);
  EXPECT_EQ(files.size(), 5u);
}

// A tree deeper than a small call stack takes one frame per level for is scanned to its
// bottom: the scan keeps its own stack. The scan runs on a thread with 512 KiB of stack, and
// the tree (made up by the listing, a folder "d" in every folder) is 10,000 levels deep.
TEST_F(ClusterTipTest, DeepTreeIsScannedWithoutRecursion) {
  constexpr size_t kDepth = 10'000;
  // Level n holds the folder "d" (level n + 1), the last level the file "bottom.bin".
  class DeepFolder : public platform::Folder {
   public:
    explicit DeepFolder(size_t depth)
        : depth_(depth), path_("C:\\" + std::string(2 * depth, 'd')) {}
    const std::string& Path() const override { return path_; }
    platform::EntryIdentity Identity() const override { return {0, depth_}; }
    std::vector<platform::FolderEntry> List(bool) override {
      platform::FolderEntry entry;
      if (depth_ < kDepth) {
        entry.name = "d";
        entry.attributes = platform::attr::kDirectory;
        entry.identity = {0, depth_ + 1};
      } else {
        entry.name = "bottom.bin";
        entry.attributes = platform::attr::kArchive;
      }
      return {entry};
    }
    std::unique_ptr<platform::Folder> OpenChild(const platform::FolderEntry&) override {
      return std::make_unique<DeepFolder>(depth_ + 1);
    }
    std::unique_ptr<platform::Folder> OpenParent(const platform::EntryIdentity&) override {
      return std::make_unique<DeepFolder>(depth_ - 1);
    }
    void SetChildAttributes(const platform::FolderEntry&, uint32_t) override {}
    void RemoveChild(const platform::FolderEntry&) override {}

   private:
    size_t depth_;
    std::string path_;
  };
  class DeepTree : public FileSystemWrapper {
   public:
    explicit DeepTree(platform::FileSystem* target) : FileSystemWrapper(target) {}
    std::unique_ptr<platform::Folder> OpenFolder(const std::string&) override {
      return std::make_unique<DeepFolder>(0);
    }
  };
  DeepTree tree(&Platform().files);
  const platform::ScopedPlatform scope(platform::Platform{.files = &tree});

  ScannedFiles files;
  const auto scan = [&] { files = wiper_.EnumerateFiles("C:\\", nullptr); };
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* call) -> void* {
                  (*static_cast<decltype(scan)*>(call))();
                  return nullptr;
                },
                const_cast<void*>(static_cast<const void*>(&scan))),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);

  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ((*files.begin()).size(), 3 + 2 * kDepth + std::string("bottom.bin").size());
  EXPECT_THAT(LinesAt("ERROR"), ::testing::IsEmpty());
}

// A failure of a kind the visits do not handle ends the scan; the files found are still
// wiped, and the phase then fails rather than claim a volume it did not finish.
TEST_F(ClusterTipTest, AScanCutShortFailsThePhaseAfterTheFilesFound) {
  AddFile("C:\\a.bin", std::string(1000, 'a'), 4096);
  Platform().files.AddDirectory("C:\\d");
  Platform().files.AddFile("C:\\d\\b.bin");
  Platform().files.FailOn(FsOp::kListDirectory, "C:\\d", Failure(FailureKind::kBadData, "odd"));
  EXPECT_FALSE(Wipe());
  EXPECT_FALSE(wiper_.Cancelled);
  ASSERT_NE(wiper_.Failure, nullptr);
  EXPECT_EQ(wiper_.Failure->Kind(), FailureKind::kBadData);
  EXPECT_EQ(wiper_.FilesTotal, 1);
  EXPECT_EQ(wiper_.FilesWiped, 1);
  EXPECT_THAT(LinesAt("ERROR"), ElementsAre(HasSubstr("Error enumerating files on volume: C:\\")));
}

// Scan events come at most every 2 seconds; a stop asked at the first one ends the wipe before
// any journal is made.
TEST_F(ClusterTipTest, StopAtTheFirstScanEvent) {
  // Every reading of the clock moves it on by one second.
  class SteppingClock : public FakeClock {
   public:
    int64_t ElapsedTicks() override {
      Advance(10'000'000);
      return FakeClock::ElapsedTicks();
    }
  } clock;
  platform::ScopedPlatform scope(platform::Platform{.clock = &clock});
  for (int i = 0; i < 5; ++i) AddFile("C:\\f" + std::to_string(i), "x", 4096);
  answer = [](const EraseProgressData&) { return false; };
  EXPECT_FALSE(Wipe());
  EXPECT_TRUE(wiper_.Cancelled);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].ProcessStep, Step::Enumerating);
  EXPECT_EQ(events_[0].Phase, Phase::ClusterTips);
  EXPECT_EQ(events_[0].ItemName, "C:\\");
  EXPECT_EQ(events_[0].ItemCurrent, 2);
  EXPECT_EQ(events_[0].PassCount, 1);
  EXPECT_TRUE(CallsStartingWith("CreateJournal").empty());
  EXPECT_TRUE(CallsStartingWith("Open").empty());
  EXPECT_TRUE(LinesAt("INFO").empty());
}

// The file-level skip rules, first that applies.
TEST_F(ClusterTipTest, SkipReasons) {
  const struct {
    const char* path;
    uint32_t attributes;
    uint32_t links;
    SkipReason reason;
  } cases[] = {
      {"C:\\plain", 0x20, 1, SkipReason::None},
      {"C:\\both", 0x800 | 0x200, 1, SkipReason::Compressed},
      {"C:\\offline", 0x1000 | 0x800, 1, SkipReason::Offline},
      {"C:\\sparse", 0x200 | 0x4000, 1, SkipReason::Sparse},
      {"C:\\encrypted", 0x4000, 2, SkipReason::Encrypted},
      {"C:\\linked", 0x20, 2, SkipReason::HardLinked},
  };
  for (const auto& c : cases) {
    AddFile(c.path, "x", 4096, c.attributes).links = c.links;
    EXPECT_EQ(ClusterTipWiper::GetSkipReason(c.path), c.reason) << c.path;
  }
  // The in-memory entries carry the reparse bit only as links.
  Platform().files.AddLink("C:\\link", "C:\\plain");
  EXPECT_EQ(ClusterTipWiper::GetSkipReason("C:\\link"), SkipReason::ReparsePoint);
  EXPECT_EQ(ClusterTipWiper::GetSkipReason(""), SkipReason::NotFound);
  EXPECT_EQ(ClusterTipWiper::GetSkipReason("C:\\gone"), SkipReason::NotFound);
  EXPECT_EQ(ClusterTipWiper::GetSkipReason("C:\\nofolder\\gone"), SkipReason::NotFound);
  Platform().files.FailOn(FsOp::kGetAttributes, "C:\\plain", 5);
  EXPECT_THROW(ClusterTipWiper::GetSkipReason("C:\\plain"), Failure);

  // A skipped file is named with its reason and counted nowhere.
  ASSERT_TRUE(Wipe());
  EXPECT_THAT(LinesAt("DEBUG"), ::testing::Contains("Skipping cluster tips for file C:\\linked: "
                                                    "HardLinked"));
  EXPECT_EQ(wiper_.FilesWiped, 1);
  EXPECT_EQ(wiper_.FilesSkipped, 0);
}

TEST_F(ClusterTipTest, VirtualizedLocations) {
  Streams().known_folders = {{platform::KnownFolder::ProgramFiles, "C:\\Program Files"},
                             {platform::KnownFolder::ProgramData, "C:\\ProgramData"}};
  const std::vector<std::string> roots = ClusterTipWiper::BuildVirtualizedRoots();
  EXPECT_THAT(roots,
              ElementsAre("C:\\Program Files\\WindowsApps", "C:\\Program Files\\Microsoft Office",
                          "C:\\Program Files\\Microsoft Office 15",
                          "C:\\Program Files\\Microsoft Office 16",
                          "C:\\ProgramData\\Microsoft\\ClickToRun", "C:\\ProgramData\\App-V"));
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Program Files\\WindowsApps", true},
      {"C:\\Program Files\\WindowsApps\\pkg\\a.dll", true},
      {"c:\\program files\\windowsapps\\A.DLL", true},
      {"C:/Program Files/WindowsApps/a.dll", true},
      {"C:\\Program Files\\Other\\..\\WindowsApps\\a.dll", true},
      {"C:\\Program Files\\WindowsAppsX\\a.dll", false},
      {"D:\\Program Files\\WindowsApps\\a.dll", false},
      {"C:\\ProgramData\\App-V\\x", true},
      {"relative\\WindowsApps\\a", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(ClusterTipWiper::IsVirtualizedLocation(path, roots), expected) << path;
  }
  // Linux has no installation to ask: no roots.
  EXPECT_TRUE(
      platform::Native().tip_streams->KnownFolderPath(platform::KnownFolder::ProgramFiles).empty());
}

TEST(ClusterTipFullPath, ResolvesAsText) {
  EXPECT_EQ(cluster_tip_scan::FullPath("C:\\a\\.\\b\\..\\c"), "C:\\a\\c");
  EXPECT_EQ(cluster_tip_scan::FullPath("C:\\..\\a"), "C:\\a");
  EXPECT_EQ(cluster_tip_scan::FullPath("/mnt/x/../y"), "/mnt/y");
  EXPECT_EQ(cluster_tip_scan::FullPath("a\\b"), std::nullopt);
}

}  // namespace
}  // namespace tmnv::testing
