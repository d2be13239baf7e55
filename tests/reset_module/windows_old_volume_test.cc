// Windows.old removal with a file system mounted inside it (a bind mount stands for a volume
// mounted in a folder): the removal must not descend into it. Needs root.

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
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class WindowsOldMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    fs::create_directories(mount_point_);
    fs::create_directory(other_);
    std::ofstream(other_ / "data.txt") << "live";
    fs::permissions(other_, fs::perms(0555));
    std::ofstream(dir_ / "c" / "Windows.old" / "old.txt") << "x";
    ASSERT_EQ(mount(other_.c_str(), mount_point_.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
  }

  testing::TempFolder temp_;
  const fs::path dir_ = temp_.Path();
  const fs::path mount_point_ = dir_ / "c" / "Windows.old" / "mp";
  const fs::path other_ = dir_ / "other-volume";
  testing::ScopedEnv drives_{"TMNV_DRIVES", "C=" + (dir_ / "c").string()};
  bool mounted_ = false;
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
  // The mounted folder is not the walk's: it keeps its mode.
  EXPECT_EQ(fs::status(other_).permissions(), fs::perms(0555));
}

}  // namespace
}  // namespace tmnv
