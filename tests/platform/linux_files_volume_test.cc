/*
 * Root-only tests that mount real volumes (an ntfs-3g loop image, a bind mount, a small tmpfs),
 * map each to a drive letter through TMNV_DRIVES, and check the Linux file system layer against
 * them. Each test builds its mount with ScopedMount and then the drive mapping. Locals are
 * destroyed in reverse order, so the mapping ends before the volume is unmounted. The NTFS tests
 * cover attributes read and written by path and by descriptor, and stream names Windows cannot
 * hold. The others cover a mount root shown as a reparse point and a full volume reported as disk
 * full.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "platform/files.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/ntfs3g_xattrs.h"
#include "platform/linux/unique_fd.h"
#include "platform/tip_streams.h"
#include "support/temp_folder.h"

namespace tmnv::platform {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// Mounts for the life of the object and always unmounts (lazily as a last resort).
class ScopedMount {
 public:
  explicit ScopedMount(const std::string& command, std::string folder)
      : folder_(std::move(folder)), ok_(std::system(command.c_str()) == 0) {}
  ~ScopedMount() {
    if (!ok_) return;
    // A plain unmount fails while something still uses the mount; the lazy detach still takes it
    // out of the tree.
    if (::umount(folder_.c_str()) != 0) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string folder_;
  bool ok_;
};

class LinuxFilesVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  }
  // A fresh 16 MiB NTFS image and an empty folder to mount it on.
  static bool MakeNtfsImage(const std::string& image, const std::string& mount) {
    ::mkdir(mount.c_str(), 0755);
    // The mkdir result is ignored, so an existing folder is fine. Because of the &&, true means
    // truncate made the file and mkntfs formatted it; -F lets it format a plain file.
    return std::system(
               ("truncate -s 16M " + image + " && mkntfs -F -Q -q " + image + " >/dev/null 2>&1")
                   .c_str()) == 0;
  }
  // Every test goes through the same Linux FileSystem and names its files by drive letter.
  FileSystem& fs_ = *linux_impl::LinuxFileSystem();
  TempFolder temp_;
};

TEST_F(LinuxFilesVolumeTest, NtfsAttributesComeFromNtfs3g) {
  const std::string image = temp_ / "ntfs.img";
  const std::string mount = temp_ / "m";
  ASSERT_TRUE(MakeNtfsImage(image, mount));
  ScopedMount mounted("ntfs-3g -o loop " + image + " " + mount, mount);
  ASSERT_TRUE(mounted.ok());
  ScopedEnv drives("TMNV_DRIVES", "N=" + mount);

  fs_.CreateDirectories("N:\\Windows.old\\sub");
  fs_.WriteAllBytes("N:\\Windows.old\\f.sys", "x");
  // A freshly written file reads back as archive only.
  EXPECT_EQ(fs_.GetAttributes("N:\\Windows.old\\f.sys"), attr::kArchive);
  fs_.SetAttributes("N:\\Windows.old\\f.sys", attr::kReadOnly | attr::kHidden | attr::kSystem);
  fs_.SetAttributes("N:\\Windows.old\\sub", attr::kHidden | attr::kDirectory);
  bool saw_file = false;
  for (const DirectoryEntry& entry : fs_.ListDirectory("N:\\Windows.old")) {
    if (entry.name == "f.sys") {
      saw_file = true;
      EXPECT_EQ(entry.attributes, attr::kReadOnly | attr::kHidden | attr::kSystem);
    } else {
      // Every entry other than f.sys is the folder sub.
      EXPECT_EQ(entry.attributes, attr::kHidden | attr::kDirectory);
    }
  }
  EXPECT_TRUE(saw_file);
  // A descriptor reads and sets the same attributes as the path; elsewhere there are none.
  {
    const std::string file = mount + "/Windows.old/f.sys";
    const linux_impl::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The descriptor and the host path must read the same bits.
    EXPECT_EQ(linux_impl::ReadNtfsAttributes(fd.get()), linux_impl::ReadNtfsAttributes(file));
    EXPECT_EQ(linux_impl::ReadNtfsAttributes(fd.get()),
              attr::kReadOnly | attr::kHidden | attr::kSystem);
    ASSERT_TRUE(linux_impl::WriteNtfsAttributes(fd.get(), attr::kHidden));
    EXPECT_EQ(fs_.GetAttributes("N:\\Windows.old\\f.sys"), attr::kHidden);
    const std::string outside = temp_ / "plain";
    fs_.WriteAllBytes(outside, "x");
    // errno is cleared so that the check below sees what the failed read on a plain file set.
    errno = 0;
    // The plain file lies outside the NTFS mount, so it has no NTFS attributes to read.
    EXPECT_EQ(linux_impl::ReadNtfsAttributes(outside), std::nullopt);
    EXPECT_TRUE(errno == ENODATA || errno == EOPNOTSUPP) << errno;
  }
  fs_.SetAttributes("N:\\Windows.old\\f.sys", attr::kNormal);
  EXPECT_EQ(fs_.GetAttributes("N:\\Windows.old\\f.sys"), attr::kNormal);
  // The drive's own folder is a volume root, not a folder mounted into another.
  EXPECT_EQ(fs_.GetAttributes("N:\\") & attr::kReparsePoint, 0u);
}

// On ntfs-3g with Windows streams, a stream whose name Windows could not hold (a backslash
// here) is listed marked as a file name is, and opening it is refused as an invalid name.
TEST_F(LinuxFilesVolumeTest, StreamNamesWindowsCannotHoldAreMarked) {
  const std::string image = temp_ / "ntfs.img";
  const std::string mount = temp_ / "m";
  ASSERT_TRUE(MakeNtfsImage(image, mount));
  ScopedMount mounted("ntfs-3g -o loop,streams_interface=windows " + image + " " + mount, mount);
  ASSERT_TRUE(mounted.ok());
  ScopedEnv drives("TMNV_DRIVES", "N=" + mount);
  fs_.WriteAllBytes("N:\\f", "main");
  {
    // With streams_interface=windows the colon in the host name makes "a\b" a stream of f.
    const int fd = ::open((mount + "/f:a\\b").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "s", 1), 1);
    ::close(fd);
  }
  TipStreams& streams = *linux_impl::LinuxTipStreams();
  std::unique_ptr<StreamSearch> search = streams.FindStreams("N:\\f");
  std::vector<std::string> names;
  std::string name;
  uint32_t error = 0;
  while (search->Next(name, error)) names.push_back(name);
  EXPECT_EQ(error, 38u);
  using namespace std::string_literals;
  // The main stream comes first. The backslash name carries a NUL right after its leading colon,
  // which is how it is marked.
  ASSERT_EQ(names, (std::vector<std::string>{"::$DATA", ":\0a\\b:$DATA"s}));
  try {
    streams.OpenExclusive("N:\\f", names[1]);
    ADD_FAILURE() << "opened";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Win32Code(), 123u);
  }
  // An empty stream name opens the main stream. Closing it releases the file before the unmount.
  streams.OpenExclusive("N:\\f", "")->Close();
}

TEST_F(LinuxFilesVolumeTest, FolderMountedInsideTheTreeIsAReparsePointThatStays) {
  const std::string tree = temp_ / "tree";
  const std::string elsewhere = temp_ / "elsewhere";
  ::mkdir(tree.c_str(), 0755);
  ::mkdir((tree + "/mnt").c_str(), 0755);
  ::mkdir(elsewhere.c_str(), 0755);
  const int fd = ::open((elsewhere + "/live.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Only tree/mnt is a mount root; tree stays an ordinary folder.
  ScopedMount bound("mount --bind " + elsewhere + " " + tree + "/mnt", tree + "/mnt");
  ASSERT_TRUE(bound.ok());
  ScopedEnv drives("TMNV_DRIVES", "T=" + tree);

  const std::vector<DirectoryEntry> entries = fs_.ListDirectory("T:\\");
  // mnt is the only entry of the drive root.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].attributes, attr::kDirectory | attr::kReparsePoint);
  EXPECT_EQ(fs_.GetAttributes("T:\\mnt"), attr::kDirectory | attr::kReparsePoint);
  try {
    fs_.RemoveDirectory("T:\\mnt");
    ADD_FAILURE() << "a mount root was removed";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Win32Code(), 32u);  // in use
  }
  // The failed removal left the bound folder and its file in place.
  EXPECT_TRUE(fs_.FileExists("T:\\mnt\\live.txt"));
}

TEST_F(LinuxFilesVolumeTest, FullVolumeIsDiskFull) {
  const std::string mount = temp_ / "small";
  ::mkdir(mount.c_str(), 0755);
  // The tmpfs holds only 256 KiB.
  ScopedMount mounted("mount -t tmpfs -o size=256k tmpfs " + mount, mount);
  ASSERT_TRUE(mounted.ok());
  ScopedEnv drives("TMNV_DRIVES", "S=" + mount);
  std::unique_ptr<OutputFile> file = fs_.OpenAppend("S:\\fill.tmp");
  const std::string block(64 * 1024, 'F');
  try {
    // Sixteen blocks of 64 KiB make 1 MiB, four times the volume, so a write must fail before the
    // loop ends.
    for (int i = 0; i < 16; ++i) file->Write(block);
    ADD_FAILURE() << "the volume did not fill";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kIo);
    EXPECT_EQ(failure.Win32Code(), 112u);
    // 112 is 0x70, so the expected HRESULT is 0x8007 followed by 0x0070.
    EXPECT_EQ(failure.HResult(), 0x80070070u);
  }
}

}  // namespace
}  // namespace tmnv::platform
