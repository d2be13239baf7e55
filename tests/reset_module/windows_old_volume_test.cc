// Windows.old removal on real mounts: a file system mounted inside it (a bind mount stands for
// a volume mounted in a folder) is not descended into, and live files hard-linked into it on
// NTFS keep their attributes. Needs root.

#include <sys/mount.h>
#include <sys/xattr.h>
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
#include "support/loop_volume.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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

// The NTFS attributes of an entry as ntfs-3g gives them, or none.
std::optional<uint32_t> NtfsAttributes(const fs::path& path) {
  uint8_t be[4] = {};
  if (getxattr(path.c_str(), "system.ntfs_attrib_be", be, sizeof be) != sizeof be) {
    return std::nullopt;
  }
  return uint32_t{be[0]} << 24 | uint32_t{be[1]} << 16 | uint32_t{be[2]} << 8 | be[3];
}

// A live system file with a further name in Windows.old (a hard link, as an upgrade leaves
// them): the name in Windows.old goes, the file keeps its content and its attributes
// (read-only, hidden, system).
TEST(WindowsOldOnNtfs, HardLinkedLiveFilesKeepTheirAttributes) {
  TMNV_REQUIRE_LOOP_VOLUME(testing::VolumeKind::kNtfs);
  const auto volume =
      testing::LoopVolume::Create({.kind = testing::VolumeKind::kNtfs, .drive = 'C'});
  const fs::path root = volume->MountPoint();
  fs::create_directories(root / "Windows" / "System32");
  fs::create_directories(root / "Windows.old" / "Windows" / "System32");
  const fs::path live = root / "Windows" / "System32" / "sys.dll";
  std::ofstream(live) << "live";
  const uint8_t protect[4] = {0, 0, 0, 0x07};  // READONLY | HIDDEN | SYSTEM
  ASSERT_EQ(setxattr(live.c_str(), "system.ntfs_attrib_be", protect, sizeof protect, 0), 0);
  fs::create_hard_link(live, root / "Windows.old" / "Windows" / "System32" / "sys.dll");
  const std::optional<uint32_t> before = NtfsAttributes(live);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(*before & 0x7u, 0x7u);

  ModuleLog log;
  std::optional<bool> removed;
  std::vector<std::string> errors;
  OldWindowsRemoval(log).RemoveOldWindows("C:\\", removed, errors);

  EXPECT_EQ(removed, true);
  EXPECT_THAT(errors, IsEmpty());
  EXPECT_FALSE(fs::exists(root / "Windows.old"));
  EXPECT_EQ(NtfsAttributes(live), before);
  std::string content;
  std::getline(std::ifstream(live), content);
  EXPECT_EQ(content, "live");
}

}  // namespace
}  // namespace tmnv
