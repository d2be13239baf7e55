#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "base/failure.h"
#include "platform/linux/held_folder.h"
#include "platform/linux/linux_parts.h"
#include "platform/system_info.h"
#include "platform/volumes.h"
#include "support/host_files.h"
#include "support/temp_folder.h"

namespace tmnv::platform {
namespace {

using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempFolder;

uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Failure& failure) {
    return failure.Win32Code();
  }
  ADD_FAILURE() << "no failure";
  return 0;
}

class LinuxVolumesTest : public ::testing::Test {
 protected:
  // T: is a plain folder, not a volume of its own.
  LinuxVolumesTest() : drives_("TMNV_DRIVES", "T=" + temp_.Path()) {}

  Volumes& volumes_ = *linux_impl::LinuxVolumes();
  TempFolder temp_;
  ScopedEnv drives_;
};

TEST_F(LinuxVolumesTest, AMappedFolderThatIsNoMountPointIsNotReady) {
  EXPECT_EQ(CodeOf([&] { volumes_.CreateFillFile("T:\\.fill.tmp"); }), win32::kNotReady);
  EXPECT_EQ(CodeOf([&] { volumes_.FileSystemName("T:\\"); }), win32::kNotReady);
  EXPECT_EQ(CodeOf([&] { volumes_.GetDiskFreeSpaceEx("T:\\"); }), win32::kNotReady);
  DiskGeometry geometry;
  uint32_t error = 0;
  EXPECT_FALSE(volumes_.GetDiskFreeSpace("T:\\", geometry, error));
  EXPECT_EQ(error, win32::kNotReady);
  EXPECT_FALSE(volumes_.IsVolumeRoot("T:\\"));
  EXPECT_FALSE(::access((temp_ / ".fill.tmp").c_str(), F_OK) == 0);
  // An unmapped drive is a missing drive.
  EXPECT_EQ(CodeOf([&] { volumes_.FileSystemName("Q:\\"); }), win32::kInvalidDrive);
}

TEST_F(LinuxVolumesTest, WriteThroughFileTakesAnyWriteAndKeepsItsPosition) {
  // A Linux path as it stands: the folder's own file system, whatever it takes.
  const std::string path = temp_ / "fill.tmp";
  std::unique_ptr<VolumeFile> file = volumes_.CreateFillFile(path);
  EXPECT_EQ(CodeOf([&] { volumes_.CreateFillFile(path); }), win32::kFileExists);
  EXPECT_EQ(CodeOf([&] { volumes_.OpenExclusive(path); }), win32::kSharingViolation);

  // Aligned and unaligned lengths, positions and memory all land where they belong.
  std::vector<uint8_t> bytes(3 * 4096 + 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  file->Write(std::span<const uint8_t>(bytes).subspan(1, 8192));  // memory not aligned
  file->Write(std::span<const uint8_t>(bytes).first(100));        // length not aligned
  file->Seek(4096);
  file->Write(std::span<const uint8_t>(bytes).first(4096));
  EXPECT_EQ(file->SetCompressionNone(), 0u);
  file->Flush();
  EXPECT_EQ(file->Length(), 8292);
  file->Close();
  file->Close();

  std::string expected(reinterpret_cast<const char*>(bytes.data()) + 1, 8192);
  expected.replace(4096, 4096, reinterpret_cast<const char*>(bytes.data()), 4096);
  expected.append(reinterpret_cast<const char*>(bytes.data()), 100);
  EXPECT_TRUE(ReadAll(path) == expected);

  std::unique_ptr<VolumeFile> again = volumes_.OpenExclusive(path);
  EXPECT_EQ(again->Length(), 8292);
  again.reset();
  EXPECT_TRUE(volumes_.FileExists(path));
  volumes_.DeleteFile(path);
  volumes_.DeleteFile(path);  // missing: no failure
  EXPECT_FALSE(volumes_.FileExists(path));
  EXPECT_EQ(CodeOf([&] { volumes_.OpenExclusive(path); }), win32::kFileNotFound);
}

TEST_F(LinuxVolumesTest, MalformedTrimInputIsRefused) {
  std::unique_ptr<VolumeFile> file = volumes_.CreateFillFile(temp_ / "t.tmp");
  const std::vector<uint8_t> short_input(7);
  std::vector<uint8_t> two_ranges_announced(24);
  two_ranges_announced[4] = 2;
  EXPECT_EQ(file->FileLevelTrim(short_input), win32::kInvalidParameter);
  EXPECT_EQ(file->FileLevelTrim(two_ranges_announced), win32::kInvalidParameter);
}

TEST_F(LinuxVolumesTest, CompressionThatCannotBeAskedIsNoAnswer) {
  std::unique_ptr<VolumeFile> file = volumes_.CreateFillFile(temp_ / "c.tmp");
  EXPECT_EQ(file->SetCompressionNone(), 0u);
  // A closed file cannot tell how it is stored: that must not read as "uncompressed".
  file->Close();
  EXPECT_NE(file->SetCompressionNone(), 0u);
}

TEST(LinuxVolumesNames, FileSystemNameOfALinuxPath) {
  EXPECT_EQ(linux_impl::LinuxVolumes()->FileSystemName("/proc/"), "proc");
  EXPECT_TRUE(linux_impl::LinuxVolumes()->IsVolumeRoot("/proc"));
  EXPECT_FALSE(linux_impl::LinuxVolumes()->IsVolumeRoot("/proc/self"));
}

// Volumes are told apart by device: a mapped folder and a path below it lie on one volume, a
// folder of another file system on another; a path that cannot be asked about is on none.
TEST_F(LinuxVolumesTest, SameVolumeIsTheSameDevice) {
  ASSERT_EQ(::mkdir((temp_ / "below").c_str(), 0755), 0);
  ScopedEnv drives("TMNV_DRIVES", "T=" + temp_.Path() + ";P=/proc");
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"T:\\", temp_ / "below", true}, {"T:\\below", "T:\\", true}, {"P:\\", "/proc/self", true},
      {"T:\\", "P:\\", false},         {"T:\\", "/proc", false},    {"T:\\missing", "T:\\", false},
      {"Q:\\", "T:\\", false},  // an unmapped drive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volumes_.SameVolume(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

// The system folder: in Windows form where a mapped drive holds it (the deepest mapping wins),
// else the Linux path, which the volume layer compares by device.
TEST(LinuxSystemInfoTest, SystemFolderInWindowsFormUnderAMappedDrive) {
  const struct {
    std::optional<std::string> drives;
    std::string folder;
  } cases[] = {
      {std::nullopt, "/usr/bin"},
      {"C=/", "C:\\usr\\bin"},
      {"C=/;U=/usr", "U:\\bin"},
      {"E=/tmp", "/usr/bin"},
  };
  for (const auto& c : cases) {
    ScopedEnv drives("TMNV_DRIVES", c.drives);
    EXPECT_EQ(linux_impl::LinuxSystemInfo()->SystemDirectory(), c.folder);
  }
  ScopedEnv none("TMNV_DRIVES", std::nullopt);
  EXPECT_TRUE(linux_impl::LinuxVolumes()->SameVolume(
      linux_impl::LinuxSystemInfo()->SystemDirectory(), "/usr/bin/."));
}

TEST_F(LinuxVolumesTest, OnlyAMissingEntryIsNoFile) {
  std::ofstream(temp_ / "file.tmp") << "x";
  ASSERT_EQ(::mkdir((temp_ / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("loop.tmp", (temp_ / "loop.tmp").c_str()), 0);
  struct Case {
    const char* name;
    bool exists;
  };
  for (const Case& c : {Case{"file.tmp", true}, Case{"folder", false}, Case{"missing.tmp", false},
                        Case{"file.tmp\\below", false},
                        // A link loop cannot be asked about: the deletion must still be tried.
                        Case{"loop.tmp", true}}) {
    EXPECT_EQ(volumes_.FileExists(std::string("T:\\") + c.name), c.exists) << c.name;
  }
  EXPECT_FALSE(volumes_.FileExists("Q:\\file.tmp"));
}

// A fill file is made by its one name in the held folder: when that folder was removed under
// the run, what is missing is the path (3), never the file, which was to be made (2).
TEST_F(LinuxVolumesTest, AFillFileOfAHeldFolderThatIsGoneMissesItsPath) {
  const std::unique_ptr<HeldFolder> held =
      linux_impl::CreateHeldVolumeFolder("T:\\", temp_.Path(), temp_.Path(), "held");
  held->CreateFillFile("first.tmp");
  ASSERT_EQ(::unlink((temp_ / "held/first.tmp").c_str()), 0);
  ASSERT_EQ(::rmdir((temp_ / "held").c_str()), 0);
  EXPECT_EQ(CodeOf([&] { held->CreateFillFile("second.tmp"); }), win32::kPathNotFound);
}

}  // namespace
}  // namespace tmnv::platform
