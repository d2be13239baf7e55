#include "reset_module/windows_old.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/failure.h"
#include "base/win_path.h"
#include "module_log/module_log.h"
#include "platform/files.h"
#include "support/fake_platform.h"

namespace tmnv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::FakePlatform;
using testing::FsOp;
namespace attr = platform::attr;

// The text of every line of one level, without stamp and level.
std::vector<std::string> TextsOf(const ModuleLog& log, std::string_view level) {
  std::vector<std::string> texts;
  const std::string marker = "Z " + std::string(level);
  for (const std::string& line : log.Lines()) {
    if (line.compare(19, marker.size(), marker) != 0) continue;
    size_t start = 19 + 2 + 5 + 1;  // "Z ", level filled to 5, one blank
    texts.push_back(line.substr(start));
  }
  return texts;
}

class WindowsOldTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.files.AddRoot("C:\\"); }

  void Remove(const std::string& volume = "C:\\") {
    OldWindowsRemoval(log_).RemoveOldWindows(volume, removed_, errors_);
  }

  FakePlatform fake_;
  ModuleLog log_;
  std::optional<bool> removed_;
  std::vector<std::string> errors_;
};

// Nothing to remove: no line, no result, and nothing is touched.
TEST_F(WindowsOldTest, WithoutWindowsOldNothingHappens) {
  const struct {
    const char* name;
    void (*arrange)(testing::FakeFileSystem&);
    const char* volume;
  } cases[] = {
      {"no folder", [](testing::FakeFileSystem&) {}, "C:\\"},
      {"a file named Windows.old",
       [](testing::FakeFileSystem& fs) { fs.AddFile("C:\\Windows.old", "keep"); }, "C:\\"},
      {"an unmapped volume", [](testing::FakeFileSystem&) {}, "Q:\\"},
      // An empty or relative volume would make the path relative to the current folder.
      {"an empty volume",
       [](testing::FakeFileSystem& fs) { fs.AddDirectory("C:\\Windows.old"); }, ""},
      {"a relative volume",
       [](testing::FakeFileSystem& fs) { fs.AddDirectory("C:\\x\\Windows.old"); }, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.files.AddRoot("C:\\");
    c.arrange(fake.files);
    const std::vector<std::string> before = fake.files.AllPaths();
    ModuleLog log;
    std::optional<bool> removed;
    std::vector<std::string> errors;
    OldWindowsRemoval(log).RemoveOldWindows(c.volume, removed, errors);
    EXPECT_EQ(removed, std::nullopt);
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_THAT(log.Lines(), IsEmpty());
    EXPECT_EQ(fake.files.AllPaths(), before);
    if (!IsFullyQualified(c.volume)) {
      EXPECT_THAT(fake.files.Calls(), IsEmpty());
    }
  }
}

TEST_F(WindowsOldTest, EmptyFolderIsRemovedWithOneWarning) {
  fake_.files.AddDirectory("C:\\Windows.old");
  Remove("C:");  // a volume without its backslash gives the same path
  EXPECT_EQ(removed_, true);
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old"));
  EXPECT_THAT(TextsOf(log_, "WARN"), ElementsAre("C:\\Windows.old is still there and is deleted"));
  EXPECT_THAT(TextsOf(log_, "DEBUG"), IsEmpty());
}

// Read-only, hidden and system entries go like any other: the fake, like Windows, refuses to
// delete a read-only file or remove a read-only folder until its attributes are cleared.
TEST_F(WindowsOldTest, TreeWithProtectedEntriesIsRemovedCompletely) {
  const uint32_t protect = attr::kReadOnly | attr::kHidden | attr::kSystem;
  fake_.files.AddFile("C:\\Windows.old\\Windows\\System32\\kernel32.dll", "x", protect);
  fake_.files.AddDirectory("C:\\Windows.old\\Users\\Default", attr::kDirectory | protect);
  fake_.files.AddFile("C:\\Windows.old\\Users\\Default\\NTUSER.DAT", "x", attr::kHidden);
  fake_.files.AddFile("C:\\Windows.old\\pagefile.sys", "x", attr::kSystem | attr::kArchive);
  fake_.files.AddDirectory("C:\\Windows.old\\Empty");
  fake_.files.AddFile("C:\\keep.txt", "live");

  Remove();

  EXPECT_EQ(removed_, true);
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_THAT(TextsOf(log_, "DEBUG"), IsEmpty());
  EXPECT_THAT(fake_.files.AllPaths(), ElementsAre("C:\\", "C:\\keep.txt"));
}

// One file that cannot be deleted keeps every folder above it: 4 entries for a\b\f.
TEST_F(WindowsOldTest, LockedFileCountsItselfAndEveryFolderAboveIt) {
  fake_.files.AddFile("C:\\Windows.old\\a\\b\\f", "locked");
  fake_.files.AddFile("C:\\Windows.old\\a\\b\\g", "x");
  fake_.files.AddFile("C:\\Windows.old\\z", "x");
  fake_.files.FailOn(FsOp::kDeleteFile, "C:\\Windows.old\\a\\b\\f", win32::kSharingViolation,
                     testing::FakeFileSystem::kAlways);

  Remove();

  EXPECT_EQ(removed_, false);
  EXPECT_THAT(errors_, ElementsAre("Windows.old: 4 entries could not be deleted"));
  const std::vector<std::string> debug = TextsOf(log_, "DEBUG");
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_THAT(debug[0], StartsWith("Not deleted: C:\\Windows.old\\a\\b\\f ("));
  EXPECT_THAT(debug[0], HasSubstr("being used by another process"));
  EXPECT_THAT(debug[1], StartsWith("Not deleted: C:\\Windows.old\\a\\b ("));
  EXPECT_THAT(debug[2], StartsWith("Not deleted: C:\\Windows.old\\a ("));
  EXPECT_THAT(debug[3], StartsWith("Not deleted: C:\\Windows.old ("));
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old\\a\\b\\g"));
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old\\z"));
  // The error text is for the result only; no line is written for it.
  EXPECT_THAT(TextsOf(log_, "ERROR"), IsEmpty());
}

// A folder that cannot be listed is counted once, its content is not tried, and the folders
// above it stay (counted too); its siblings are still deleted.
TEST_F(WindowsOldTest, FolderThatCannotBeListedKeepsItsContent) {
  fake_.files.AddFile("C:\\Windows.old\\sealed\\inner\\secret.txt", "x");
  fake_.files.AddFile("C:\\Windows.old\\other.txt", "x");
  fake_.files.FailOn(FsOp::kListDirectory, "C:\\Windows.old\\sealed", win32::kAccessDenied,
                     testing::FakeFileSystem::kAlways);

  Remove();

  EXPECT_EQ(removed_, false);
  EXPECT_THAT(errors_, ElementsAre("Windows.old: 2 entries could not be deleted"));
  const std::vector<std::string> debug = TextsOf(log_, "DEBUG");
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_THAT(debug[0], StartsWith("Not deleted: C:\\Windows.old\\sealed ("));
  EXPECT_THAT(debug[1], StartsWith("Not deleted: C:\\Windows.old ("));
  EXPECT_TRUE(fake_.files.Exists("C:\\Windows.old\\sealed\\inner\\secret.txt"));
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old\\other.txt"));
  for (const std::string& call : fake_.files.Calls()) {
    EXPECT_THAT(call, ::testing::Not(HasSubstr("inner"))) << "content of an unlisted folder";
  }
}

// Links inside are removed as links; what they lead to stays, content and attributes alike.
TEST_F(WindowsOldTest, LinksInsideAreRemovedWithoutFollowingThem) {
  fake_.files.AddFile("C:\\Users\\Kept\\photo.jpg", "live", attr::kReadOnly);
  fake_.files.AddLink("C:\\Windows.old\\Users\\Kept", "C:\\Users\\Kept");
  fake_.files.AddLink("C:\\Windows.old\\Data", "D:\\Data");
  fake_.files.AddFile("D:\\Data\\report.doc", "live");

  Remove();

  EXPECT_EQ(removed_, true);
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old"));
  EXPECT_EQ(fake_.files.Content("C:\\Users\\Kept\\photo.jpg"), "live");
  EXPECT_EQ(fake_.files.GetAttributes("C:\\Users\\Kept\\photo.jpg"), attr::kReadOnly);
  EXPECT_EQ(fake_.files.GetAttributes("C:\\Users\\Kept"), attr::kDirectory);
  EXPECT_EQ(fake_.files.Content("D:\\Data\\report.doc"), "live");
}

// Windows.old itself a link (a junction to a folder the user kept): only the link goes.
TEST_F(WindowsOldTest, WindowsOldThatIsALinkIsRemovedAsALinkOnly) {
  fake_.files.AddFile("D:\\Kept\\a\\photo.jpg", "live");
  fake_.files.AddLink("C:\\Windows.old", "D:\\Kept");

  Remove();

  EXPECT_EQ(removed_, true);
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old"));
  EXPECT_EQ(fake_.files.Content("D:\\Kept\\a\\photo.jpg"), "live");
  for (const std::string& call : fake_.files.Calls()) {
    EXPECT_THAT(call, ::testing::Not(HasSubstr("ListDirectory"))) << "listed through the link";
  }
}

TEST_F(WindowsOldTest, LinkThatCannotBeRemovedIsCounted) {
  fake_.files.AddFile("D:\\Kept\\a.txt", "live");
  fake_.files.AddLink("C:\\Windows.old\\mp", "D:\\Kept");
  fake_.files.FailOn(FsOp::kRemoveDirectory, "C:\\Windows.old\\mp", win32::kSharingViolation,
                     testing::FakeFileSystem::kAlways);

  Remove();

  EXPECT_EQ(removed_, false);
  EXPECT_THAT(errors_, ElementsAre("Windows.old: 2 entries could not be deleted"));
  EXPECT_EQ(fake_.files.Content("D:\\Kept\\a.txt"), "live");
}

// Entries whose names Windows cannot hold are never reached through a path: each one stays,
// is counted with every folder above it, gets a WARN line and (the first 20) an error text
// that shows its name. The live entries their texts would resolve to stay untouched.
TEST_F(WindowsOldTest, EntriesWithNamesWindowsCannotHoldStayAndAreNamed) {
  fake_.files.AddFile("C:\\Windows\\System32\\live.dll", "live");
  fake_.files.AddFile("C:\\x", "live");
  fake_.files.AddUnusableName("C:\\Windows.old", "..\\Windows", attr::kDirectory);
  fake_.files.AddUnusableName("C:\\Windows.old\\a", "..\\..\\x");
  fake_.files.AddFile("C:\\Windows.old\\a\\plain.txt", "old");
  fake_.files.AddFile("C:\\Windows.old\\b\\plain.txt", "old");

  Remove();

  EXPECT_EQ(removed_, false);
  // "..\Windows" and Windows.old; "..\..\x" and a.
  EXPECT_THAT(errors_,
              ElementsAre("Windows.old: 4 entries could not be deleted",
                          "Windows.old: \"..\\..\\x\" in C:\\Windows.old\\a is not deleted: "
                          "Windows cannot hold its name",
                          "Windows.old: \"..\\Windows\" in C:\\Windows.old is not deleted: "
                          "Windows cannot hold its name"));
  EXPECT_THAT(TextsOf(log_, "WARN"),
              ElementsAre("C:\\Windows.old is still there and is deleted",
                          "\"..\\..\\x\" in C:\\Windows.old\\a is not deleted: Windows cannot "
                          "hold its name",
                          "\"..\\Windows\" in C:\\Windows.old is not deleted: Windows cannot "
                          "hold its name"));
  EXPECT_EQ(fake_.files.Content("C:\\Windows\\System32\\live.dll"), "live");
  EXPECT_EQ(fake_.files.Content("C:\\x"), "live");
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old\\a\\plain.txt"));
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old\\b"));
  for (const std::string& call : fake_.files.Calls()) {
    EXPECT_THAT(call, ::testing::Not(HasSubstr(std::string(1, platform::kUnusableNameMark))))
        << "a marked name was used in a path";
  }
}

// However many such entries there are, the errors name the first 20; the count and the log
// cover them all.
TEST_F(WindowsOldTest, AtMostTwentyUnusableNamesInTheErrors) {
  for (int i = 0; i < 25; ++i) {
    fake_.files.AddUnusableName("C:\\Windows.old", "n:" + std::to_string(i));
  }
  Remove();
  ASSERT_EQ(errors_.size(), 21u);
  EXPECT_EQ(errors_[0], "Windows.old: 26 entries could not be deleted");
  EXPECT_THAT(errors_[20], StartsWith("Windows.old: \"n:19\" in C:\\Windows.old"));
  EXPECT_EQ(TextsOf(log_, "WARN").size(), 26u);
}

// The walk enters only the folders it listed: a folder swapped after the listing (for a link to
// the live tree, or for another folder) is left and counted, and a mounted volume's root is
// never entered nor given new attributes. What they lead to stays as it was.
TEST_F(WindowsOldTest, SwappedFoldersAndMountRootsAreNeverEntered) {
  using Fs = testing::FakeFileSystem;
  const struct {
    const char* name;
    void (*arrange)(Fs&);
    uint32_t a_attributes;  // of Windows.old\a afterwards
  } cases[] = {
      {"swapped for a link to the live tree",
       [](Fs& fs) {
         fs.AfterListing("C:\\Windows.old", [&fs] {
           fs.Remove("C:\\Windows.old\\a");
           fs.AddLink("C:\\Windows.old\\a", "C:\\Live");
         });
       },
       attr::kDirectory | attr::kReparsePoint},
      {"swapped for another folder",
       [](Fs& fs) {
         fs.AfterListing("C:\\Windows.old", [&fs] {
           fs.Remove("C:\\Windows.old\\a");
           fs.AddFile("C:\\Windows.old\\a\\live.txt", "live", attr::kReadOnly);
         });
       },
       attr::kDirectory},
      {"a mounted volume's root",
       [](Fs& fs) {
         fs.Remove("C:\\Windows.old\\a");
         fs.AddMountPoint("C:\\Windows.old\\a", attr::kDirectory | attr::kReadOnly);
         fs.AddFile("C:\\Windows.old\\a\\live.txt", "live", attr::kReadOnly);
       },
       attr::kDirectory | attr::kReparsePoint | attr::kReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.files.AddFile("C:\\Live\\live.txt", "live", attr::kReadOnly);
    fake.files.AddFile("C:\\Windows.old\\a\\old.txt", "old");
    fake.files.AddFile("C:\\Windows.old\\b.txt", "old");
    c.arrange(fake.files);
    ModuleLog log;
    std::optional<bool> removed;
    std::vector<std::string> errors;

    OldWindowsRemoval(log).RemoveOldWindows("C:\\", removed, errors);

    for (const std::string& call : fake.files.Calls()) {
      EXPECT_THAT(call, ::testing::Not(HasSubstr("live.txt"))) << "entered";
    }
    EXPECT_EQ(removed, false);
    // "a" and Windows.old, which keeps it.
    EXPECT_THAT(errors, ElementsAre("Windows.old: 2 entries could not be deleted"));
    EXPECT_FALSE(fake.files.Exists("C:\\Windows.old\\b.txt"));
    EXPECT_EQ(fake.files.GetAttributes("C:\\Windows.old\\a"), c.a_attributes);
    for (const char* live : {"C:\\Live\\live.txt", "C:\\Windows.old\\a\\live.txt"}) {
      if (!fake.files.Exists(live)) continue;
      EXPECT_EQ(fake.files.Content(live), "live");
      EXPECT_EQ(fake.files.GetAttributes(live), attr::kReadOnly);
    }
    EXPECT_TRUE(fake.files.Exists("C:\\Live\\live.txt"));
  }
}

// A tree deeper than the folders the walk holds at once is removed to its last entry, and the
// count of what stays is exact: a locked file at the bottom keeps itself and every folder above.
TEST_F(WindowsOldTest, DeepTreeIsRemovedAndWhatStaysIsCountedExactly) {
  constexpr int kDepth = 300;
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked file at the bottom" : "all removable");
    FakePlatform fake;
    std::string path = "C:\\Windows.old";
    for (int i = 0; i < kDepth; ++i) {
      path += "\\d";
      fake.files.AddFile(path + "\\f.txt", "old");
    }
    if (locked) {
      fake.files.FailOn(FsOp::kDeleteFile, path + "\\f.txt", win32::kSharingViolation,
                        testing::FakeFileSystem::kAlways);
    }
    ModuleLog log;
    std::optional<bool> removed;
    std::vector<std::string> errors;

    OldWindowsRemoval(log).RemoveOldWindows("C:\\", removed, errors);

    EXPECT_EQ(removed, !locked);
    if (locked) {
      // The file, the folders above it and Windows.old; nothing else is left.
      EXPECT_THAT(errors, ElementsAre("Windows.old: 302 entries could not be deleted"));
      EXPECT_EQ(fake.files.AllPaths().size(), 1u + 1 + kDepth + 1);  // C:\ included
    } else {
      EXPECT_THAT(errors, IsEmpty());
      EXPECT_FALSE(fake.files.Exists("C:\\Windows.old"));
    }
  }
}

// Only input/output and access-denied failures are the removal's to count; anything else is
// not understood here and ends the run.
TEST_F(WindowsOldTest, FailuresOfOtherKindsPropagate) {
  fake_.files.AddFile("C:\\Windows.old\\f", "x");
  fake_.files.FailOn(FsOp::kDeleteFile, "C:\\Windows.old\\f",
                     Failure(FailureKind::kInvalidOperation, "unexpected"));
  EXPECT_THROW(Remove(), Failure);
}

}  // namespace
}  // namespace tmnv
