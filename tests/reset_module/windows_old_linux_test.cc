// Windows.old removal on the real Linux file layer, in a temporary folder that stands for C:.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_log/module_log.h"
#include "reset_module/windows_old.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "support/file_system_wrapper.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class WindowsOldLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(volume_);
    fs::create_directory(outside_);
    std::ofstream(outside_ / "photo.jpg") << "live";
    chmod(outside_.c_str(), 0750);
    chmod((outside_ / "photo.jpg").c_str(), 0440);
  }

  void Remove() { OldWindowsRemoval(log_).RemoveOldWindows("C:\\", removed_, errors_); }
  void RemoveSwappingOnce(std::function<void()> swap);

  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadText(outside_ / "photo.jpg"), "live");
    EXPECT_EQ(ModeOf(outside_), 0750u);
    EXPECT_EQ(ModeOf(outside_ / "photo.jpg"), 0440u);
  }

  testing::TempFolder temp_;
  const fs::path dir_ = temp_.Path();
  const fs::path volume_ = dir_ / "c";
  const fs::path outside_ = dir_ / "kept";
  testing::ScopedEnv drives_{"TMNV_DRIVES", "C=" + volume_.string()};
  ModuleLog log_;
  std::optional<bool> removed_;
  std::vector<std::string> errors_;
};

// Links inside go as links: the folder and the file they lead to keep content and modes, and
// so does a live file with a further name (a hard link) inside.
TEST_F(WindowsOldLinuxTest, TreeGoesAndWhatItsLinksLeadToStays) {
  const fs::path old = volume_ / "Windows.old";
  fs::create_directories(old / "Windows" / "System32");
  std::ofstream(old / "Windows" / "System32" / "kernel32.dll") << "x";
  chmod((old / "Windows" / "System32" / "kernel32.dll").c_str(), 0444);
  chmod((old / "Windows" / "System32").c_str(), 0555);
  fs::create_directory_symlink(outside_, old / "Users");
  fs::create_symlink(outside_ / "photo.jpg", old / "photo-link.jpg");
  fs::create_symlink(dir_ / "nowhere", old / "dangling");
  fs::create_hard_link(outside_ / "photo.jpg", old / "Windows" / "photo.jpg");

  Remove();

  EXPECT_EQ(removed_, true);
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
  ExpectOutsideUntouched();
}

TEST_F(WindowsOldLinuxTest, WindowsOldThatIsALinkGoesAloneWithoutFollowing) {
  fs::create_directory_symlink(outside_, volume_ / "Windows.old");

  Remove();

  EXPECT_EQ(removed_, true);
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(volume_ / "Windows.old")));
  ExpectOutsideUntouched();
}

// Every entry below `root` with its kind and content (links as their target), links not
// followed.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    if (it->is_symlink()) {
      entries[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[rel] = "dir:" + std::to_string(ModeOf(it->path()));
    } else {
      entries[rel] = "file:" + ReadText(it->path()) + ":" + std::to_string(ModeOf(it->path()));
    }
  }
  return entries;
}

// Calls `hook` with the folder's path right after each listing the walk makes: whatever it
// does lands between the walk's listing and its next step, every time.
class AfterEachListing : public testing::FileSystemWrapper {
 public:
  explicit AfterEachListing(std::function<void(const std::string& folder)> hook)
      : hook_(std::move(hook)) {}

  std::unique_ptr<platform::Folder> OpenFolder(const std::string& path) override {
    return std::make_unique<Hooked>(*this, target()->OpenFolder(path));
  }

 private:
  class Hooked : public platform::Folder {
   public:
    Hooked(AfterEachListing& owner, std::unique_ptr<platform::Folder> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    const std::string& Path() const override { return inner_->Path(); }
    platform::EntryIdentity Identity() const override { return inner_->Identity(); }
    std::vector<platform::FolderEntry> List(bool kinds_only) override {
      std::vector<platform::FolderEntry> entries = inner_->List(kinds_only);
      owner_.hook_(Path());
      return entries;
    }
    std::unique_ptr<platform::Folder> OpenChild(const platform::FolderEntry& entry) override {
      return std::make_unique<Hooked>(owner_, inner_->OpenChild(entry));
    }
    std::unique_ptr<platform::Folder> OpenParent(const platform::EntryIdentity& id) override {
      return std::make_unique<Hooked>(owner_, inner_->OpenParent(id));
    }
    void SetChildAttributes(const platform::FolderEntry& entry, uint32_t attributes) override {
      inner_->SetChildAttributes(entry, attributes);
    }
    void RemoveChild(const platform::FolderEntry& entry) override { inner_->RemoveChild(entry); }

   private:
    AfterEachListing& owner_;
    std::unique_ptr<platform::Folder> inner_;
  };

  std::function<void(const std::string& folder)> hook_;
};

// Removes Windows.old with `swap` done once, right after the walk's first listing of it.
void WindowsOldLinuxTest::RemoveSwappingOnce(std::function<void()> swap) {
  AfterEachListing swapping([swap = std::move(swap)](const std::string& folder) mutable {
    if (swap && folder == "C:\\Windows.old") std::exchange(swap, nullptr)();
  });
  const platform::ScopedPlatform scope(platform::Platform{.files = &swapping});
  Remove();
}

// Folders swapped for links to the live tree while the walk runs: Windows.old itself for a
// link to C:\, and a subfolder for a link to ..\Windows. Nothing outside Windows.old changes.
TEST_F(WindowsOldLinuxTest, FoldersSwappedForLinksMidWalkLeadNowhere) {
  const fs::path old = volume_ / "Windows.old";
  const struct {
    const char* name;
    std::function<void()> swap;
  } cases[] = {
      {"Windows.old for a link to C:\\",
       [&] {
         fs::rename(old, volume_ / "stash");
         fs::create_directory_symlink(".", old);
       }},
      {"a subfolder for a link to ..\\Windows",
       [&] {
         fs::rename(old / "sub", volume_ / "stash");
         fs::create_directory_symlink("../Windows", old / "sub");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(volume_);
    fs::create_directories(volume_ / "Windows" / "System32");
    std::ofstream(volume_ / "Windows" / "System32" / "live.dll") << "live";
    std::ofstream(volume_ / "Windows" / "victim.txt") << "live";
    fs::create_directories(old / "sub" / "Windows");
    std::ofstream(old / "sub" / "old.txt") << "old";
    std::ofstream(old / "old.txt") << "old";
    const std::map<std::string, std::string> live = Snapshot(volume_ / "Windows");
    removed_.reset();
    errors_.clear();

    RemoveSwappingOnce(c.swap);

    EXPECT_EQ(Snapshot(volume_ / "Windows"), live);
    EXPECT_EQ(removed_, false);
  }
}

// A file whose name holds another entry once the walk has listed it (a new file, or a further
// name of a live file put there) is not the file listed: it stays, and it counts with the
// folder above it. The listing tells a plain file's identity itself; the removal compares it.
TEST_F(WindowsOldLinuxTest, FilesSwappedAfterTheListingStay) {
  const fs::path old = volume_ / "Windows.old";
  const fs::path live = volume_ / "Windows" / "victim.txt";
  const struct {
    const char* name;
    std::function<void()> swap;
    const char* left;  // what the name holds at the end
  } cases[] = {
      {"for a new file",
       [&] {
         fs::remove(old / "old.txt");
         std::ofstream(old / "old.txt") << "new";
       },
       "new"},
      {"for a further name of a live file",
       [&] {
         fs::remove(old / "old.txt");
         fs::create_hard_link(live, old / "old.txt");
       },
       "live"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(volume_);
    fs::create_directories(volume_ / "Windows");
    std::ofstream(live) << "live";
    fs::create_directories(old);
    std::ofstream(old / "old.txt") << "old";
    // The file made again keeps none of the old one's identity while the old one is open.
    const int holding = open((old / "old.txt").c_str(), O_RDONLY);
    ASSERT_GE(holding, 0);
    removed_.reset();
    errors_.clear();

    RemoveSwappingOnce(c.swap);
    close(holding);

    EXPECT_EQ(ReadText(old / "old.txt"), c.left);
    EXPECT_EQ(ReadText(live), "live");
    EXPECT_EQ(removed_, false);
    EXPECT_THAT(errors_, ::testing::ElementsAre("Windows.old: 2 entries could not be deleted"));
  }
}

// A Windows.old deeper than any path can name (5,000 levels, far beyond PATH_MAX) goes whole,
// and the walk's memory grows with the depth alone: a path per level would take some 40 MB
// here (the sum of their lengths), and four times that at twice the depth.
TEST_F(WindowsOldLinuxTest, TreeDeeperThanAnyPathIsRemoved) {
  fs::create_directory(volume_ / "Windows.old");
  int fd = open((volume_ / "Windows.old").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(mkdirat(fd, "dd", 0755), 0);
    const int child = openat(fd, "dd", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  const int file = openat(fd, "old.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  close(file);
  close(fd);
  const size_t heap_before = mallinfo2().uordblks;
  size_t heap_peak = heap_before;
  AfterEachListing sampling(
      [&](const std::string&) { heap_peak = std::max(heap_peak, mallinfo2().uordblks); });
  const platform::ScopedPlatform scope(platform::Platform{.files = &sampling});

  Remove();

  EXPECT_EQ(removed_, true);
  EXPECT_THAT(errors_, IsEmpty());
  EXPECT_FALSE(fs::exists(volume_ / "Windows.old"));
  EXPECT_LT(heap_peak - heap_before, size_t{8} << 20);
}

}  // namespace
}  // namespace tmnv
