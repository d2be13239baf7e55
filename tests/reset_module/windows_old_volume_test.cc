// Windows.old removal with a file system mounted inside it (a bind mount stands for a volume
// mounted in a folder): the removal must not descend into it. Needs root.

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_log/module_log.h"
#include "reset_module/windows_old.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class WindowsOldMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    char pattern[] = "/tmp/tmnv-windows-old-mount-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(mount_point_ = dir_ / "c" / "Windows.old" / "mp");
    fs::create_directory(other_ = dir_ / "other-volume");
    std::ofstream(other_ / "data.txt") << "live";
    std::ofstream(dir_ / "c" / "Windows.old" / "old.txt") << "x";
    ASSERT_EQ(mount(other_.c_str(), mount_point_.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted_ = true;
    const char* drives = getenv("TMNV_DRIVES");
    if (drives != nullptr) old_drives_ = drives;
    setenv("TMNV_DRIVES", ("C=" + (dir_ / "c").string()).c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (old_drives_) {
      setenv("TMNV_DRIVES", old_drives_->c_str(), 1);
    } else {
      unsetenv("TMNV_DRIVES");
    }
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_, mount_point_, other_;
  bool mounted_ = false;
  std::optional<std::string> old_drives_;
};

TEST_F(WindowsOldMountTest, MountedFolderIsNotDescendedAndCounts) {
  ModuleLog log;
  std::optional<bool> removed;
  std::vector<std::string> errors;
  OldWindowsRemoval(log).RemoveOldWindows("C:\\", removed, errors);

  EXPECT_EQ(removed, false);
  EXPECT_THAT(errors, ElementsAre("Windows.old: 2 entries could not be deleted"));
  EXPECT_TRUE(fs::exists(other_ / "data.txt"));
  EXPECT_TRUE(fs::exists(mount_point_ / "data.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "c" / "Windows.old" / "old.txt"));
}

}  // namespace
}  // namespace tmnv
