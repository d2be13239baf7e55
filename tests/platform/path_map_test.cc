#include "platform/linux/path_map.h"

#include <gtest/gtest.h>

#include "base/failure.h"

namespace tmnv::platform::linux_impl {
namespace {

TEST(PathMapTest, MapsWindowsPathsToTheDriveFolders) {
  const DriveMap map = DriveMap::Parse("C=/mnt/win;e=/media/usb/;\\\\srv\\share=/mnt/share");
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\b", "/mnt/win/a/b"},
      {"c:\\a\\b", "/mnt/win/a/b"},
      {"E:\\Nachweis\\", "/media/usb/Nachweis"},
      {"C:", "/mnt/win"},
      {"C:\\", "/mnt/win"},
      {"C:/a//b/", "/mnt/win/a/b"},
      {"C:\\a\\.\\b\\..\\c", "/mnt/win/a/c"},
      {"C:\\..\\..\\etc", "/mnt/win/etc"},  // never above the drive's folder
      {"\\\\SRV\\Share\\x", "/mnt/share/x"},
      {"/var/tmp/x", "/var/tmp/x"},
      {"/var/tmp\\x", "/var/tmp/x"},
      {"/", "/"},
  };
  for (const auto& [windows, linux_path] : cases) {
    EXPECT_EQ(map.ToLinux(windows), linux_path) << windows;
  }
}

TEST(PathMapTest, UnmappedRelativeAndDriveRelativePathsAreMissingDrives) {
  const DriveMap map = DriveMap::Parse("C=/mnt/win");
  for (const char* path : {"D:\\x", "relative\\x", "", "\\x", "C:x"}) {
    try {
      map.ToLinux(path);
      ADD_FAILURE() << "no failure for " << path;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), FailureKind::kDriveNotFound) << path;
      EXPECT_EQ(failure.Win32Code(), 15u) << path;
      EXPECT_TRUE(failure.Is(FailureKind::kIo));
    }
  }
}

TEST(PathMapTest, UnmappedShareIsAMissingPath) {
  try {
    DriveMap::Parse("C=/mnt/win").ToLinux("\\\\srv\\share\\x");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kDirectoryNotFound);
    EXPECT_EQ(failure.Win32Code(), 3u);
  }
}

TEST(PathMapTest, MalformedEntriesAreLeftOut) {
  const DriveMap map = DriveMap::Parse("C=relative;XY=/x;D;=/y;E=/media/usb");
  ASSERT_EQ(map.Entries().size(), 1u);
  EXPECT_EQ(map.Entries()[0].root, "E:");
}

TEST(PathMapTest, LinuxFoldersUnderADriveGoBackToWindowsForm) {
  const DriveMap map = DriveMap::Parse("C=/mnt/win;E=/mnt/win/usb");
  EXPECT_EQ(map.ToWindows("/mnt/win/Sources/Tools"), "C:\\Sources\\Tools");
  EXPECT_EQ(map.ToWindows("/mnt/win"), "C:\\");
  EXPECT_EQ(map.ToWindows("/mnt/win/usb/a"), "E:\\a");  // the deepest folder wins
  EXPECT_EQ(map.ToWindows("/mnt/windows"), std::nullopt);
  EXPECT_EQ(map.ToWindows("/opt/x"), std::nullopt);
}

}  // namespace
}  // namespace tmnv::platform::linux_impl
