#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/mount_table.h"
#include "support/temp_folder.h"

namespace tmnv::platform::linux_impl {
namespace {

struct MountInfoCase {
  const char* name;
  const char* line;
  unsigned major;
  unsigned minor;
  const char* mount_point;
  const char* fs_type;
  const char* source;
  const char* root = "/";
};

class MountInfoLine : public ::testing::TestWithParam<MountInfoCase> {};

TEST_P(MountInfoLine, GivesTheMountWithItsEscapesUndone) {
  const MountInfoCase& c = GetParam();
  std::istringstream in(c.line);
  const std::vector<Mount> mounts = ParseMountInfo(in);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].device, makedev(c.major, c.minor));
  EXPECT_EQ(mounts[0].mount_point, c.mount_point);
  EXPECT_EQ(mounts[0].fs_type, c.fs_type);
  EXPECT_EQ(mounts[0].source, c.source);
  EXPECT_EQ(mounts[0].root, c.root);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountInfoLine,
    ::testing::Values(
        MountInfoCase{"NoOptionalFields", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw", 8, 1, "/",
                      "ext4", "/dev/sda1"},
        MountInfoCase{"OptionalFieldsUpToTheDash",
                      "36 35 7:3 / /mnt/c rw,nosuid shared:7 master:1 - fuseblk /dev/loop3 rw", 7,
                      3, "/mnt/c", "fuseblk", "/dev/loop3"},
        // A blank, a tab and a backslash are kept as octal escapes.
        MountInfoCase{"OctalEscapes",
                      R"(40 22 259:5 / /mnt/my\040disk\011x rw - ntfs3 /img/a\134b\040c rw)", 259,
                      5, "/mnt/my disk\tx", "ntfs3", "/img/a\\b c"},
        MountInfoCase{"EscapeAtTheEnd", R"(41 22 7:0 / /mnt/end\040 rw - ext4 /dev/loop0 rw)", 7, 0,
                      "/mnt/end ", "ext4", "/dev/loop0"},
        // A backslash not followed by three octal digits stands for itself.
        MountInfoCase{"NoEscape", R"(42 22 7:1 / /mnt/a\9b\04 rw - ext4 /dev/loop1 rw)", 7, 1,
                      R"(/mnt/a\9b\04)", "ext4", "/dev/loop1"},
        MountInfoCase{"LargeDeviceNumbers", "43 22 259:1048575 / /x rw - xfs /dev/nvme0n1p9 rw",
                      259, 1048575, "/x", "xfs", "/dev/nvme0n1p9"},
        // A bind mount of a folder of the volume shows that folder, escaped as the others.
        MountInfoCase{"BoundFolder",
                      R"(44 22 7:3 /Users/my\040files /mnt/c rw - fuseblk /dev/loop3 rw)", 7, 3,
                      "/mnt/c", "fuseblk", "/dev/loop3", "/Users/my files"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MountInfo, ALineWithoutADeviceNumberIsLeftOut) {
  std::istringstream in(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "garbage\n"
      "\n"
      "23 22 0:21 / /proc rw - proc proc rw\n");
  const std::vector<Mount> mounts = ParseMountInfo(in);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].mount_point, "/proc");
  EXPECT_EQ(mounts[1].device, makedev(0, 21));
}

// A FUSE mount shows only as "fuseblk" or "fuse": the boot sector of its device tells whether it
// serves NTFS. A device that cannot be read leaves the file system unknown; it must never pass
// for another file system, whose erasure would leave the cluster tips and free file records.
TEST(WindowsFileSystemName, FuseMountsAreToldByTheirDevice) {
  const testing::TempFolder folder;
  std::string ntfs_sector(512, '\0');
  ntfs_sector.replace(3, 8, "NTFS    ");
  std::ofstream(folder / "ntfs.img", std::ios::binary) << ntfs_sector;
  std::ofstream(folder / "other.img", std::ios::binary) << std::string(512, 'x');
  std::ofstream(folder / "short.img", std::ios::binary) << ntfs_sector.substr(0, 100);
  struct Case {
    const char* fs_type;
    std::string source;
    std::optional<std::string> name;
    int error;  // when none
  };
  const Case cases[] = {
      {"fuseblk", folder / "ntfs.img", "NTFS", 0},
      {"fuse", folder / "ntfs.img", "NTFS", 0},
      {"fuseblk", folder / "other.img", "fuseblk", 0},
      {"fuseblk", folder / "missing.img", std::nullopt, ENOENT},
      {"fuse", folder / "short.img", std::nullopt, EIO},
      // Root reads every file; a folder is a device no process reads.
      {"fuseblk", folder.Path(), std::nullopt, EISDIR},
      {"ntfs3", folder / "missing.img", "NTFS", 0},
      {"vfat", folder / "missing.img", "FAT32", 0},
      {"ext4", folder / "missing.img", "ext4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fs_type) + " " + c.source);
    Mount mount;
    mount.fs_type = c.fs_type;
    mount.source = c.source;
    int error = 0;
    EXPECT_EQ(WindowsFileSystemName(mount, error), c.name);
    if (!c.name) {
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace tmnv::platform::linux_impl
