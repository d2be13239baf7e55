/*
 * Checks the drive map that turns Windows paths into Linux paths and back. DriveMap::Parse reads
 * semicolon-separated root=folder entries, ToLinux and RootFolderOf map a Windows path through
 * them, and ToWindows maps a Linux folder back to its drive. Failures are checked by kind and
 * Win32 code. IsWindowsName and ListedName are checked for which listed names get a leading NUL
 * mark. Each test builds its own map, so nothing is shared between tests.
 */
#include "platform/linux/path_map.h"

#include <gtest/gtest.h>

#include <string>

#include "base/failure.h"

namespace tmnv::platform::linux_impl {
namespace {

TEST(PathMapTest, MapsWindowsPathsToTheDriveFolders) {
  // Drive letters match in either case, and the trailing slash of "/media/usb/" is dropped, as the
  // E: case shows.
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
    // The cases also show that both separator kinds collapse, "." and ".." are resolved, and a
    // path already in Linux form passes through with its backslashes turned to slashes.
    EXPECT_EQ(map.ToLinux(windows), linux_path) << windows;
  }
}

TEST(PathMapTest, UnmappedRelativeAndDriveRelativePathsAreMissingDrives) {
  const DriveMap map = DriveMap::Parse("C=/mnt/win");
  // "C:x" is drive-relative and "\\x" names no drive, so both fail like an unmapped letter; the
  // empty path fails the same way.
  for (const char* path : {"D:\\x", "relative\\x", "", "\\x", "C:x"}) {
    try {
      map.ToLinux(path);
      ADD_FAILURE() << "no failure for " << path;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), FailureKind::kDriveNotFound) << path;
      EXPECT_EQ(failure.Win32Code(), 15u) << path;
      // The drive failure also counts as an I/O failure, so Is tests a family of kinds rather than
      // one kind.
      EXPECT_TRUE(failure.Is(FailureKind::kIo));
    }
  }
}

TEST(PathMapTest, UnmappedShareIsAMissingPath) {
  try {
    // A share with no map entry fails as a missing folder, not as a missing drive.
    DriveMap::Parse("C=/mnt/win").ToLinux("\\\\srv\\share\\x");
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kDirectoryNotFound);
    EXPECT_EQ(failure.Win32Code(), 3u);
  }
}

// A path holding U+0000 is an invalid name wherever it holds it: never cut short at the NUL
// (which would name the existing folder before it), never mapped at all.
TEST(PathMapTest, PathHoldingNulIsAnInvalidName) {
  const DriveMap map = DriveMap::Parse("C=/mnt/win;\\\\srv\\share=/mnt/share");
  using namespace std::string_literals;
  for (const std::string& path :
       {"C:\\Evidence\0zzz"s, "C:\\Evidence\\\0"s, "\0..\\Windows"s, "C:\\a\\\0..\\Windows"s,
        "\\\\srv\\share\\sub\0zzz"s, "/var/tmp\0x"s, "\0"s}) {
    SCOPED_TRACE(::testing::PrintToString(path));
    // Both entry points are tried, so RootFolderOf must refuse the NUL before it looks up the
    // root, just as ToLinux does.
    for (const bool root_only : {false, true}) {
      try {
        if (root_only) {
          map.RootFolderOf(path);
        } else {
          map.ToLinux(path);
        }
        ADD_FAILURE() << "no failure";
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.Win32Code(), 123u);
        EXPECT_TRUE(failure.Is(FailureKind::kIo));
        // The HRESULT carries the same code in its low bits: 0x7B is 123.
        EXPECT_EQ(failure.HResult(), 0x8007007Bu);
      }
    }
  }
}

// Names a listing hands out: those Windows could hold stay as they are, every other one gets
// the mark before it, so that no path made from it is ever split or resolved.
TEST(PathMapTest, NamesWindowsCannotHoldAreMarked) {
  const char* kept[] = {"a", "...", "..a", "a b", "B\xC3\xBCro", "name.", "x.y.z", "{}[]()!#$%&'+,;=@^`~"};
  for (const char* name : kept) {
    EXPECT_TRUE(IsWindowsName(name)) << name;
    EXPECT_EQ(ListedName(name), name);
  }
  using namespace std::string_literals;
  const std::string marked[] = {"..\\Windows"s, "a\\..\\..\\x"s, "..\\"s, ".\\.."s, "docs\\..\\docs"s,
                                "a:b"s,          "a*b"s,           "a?b"s, "a\"b"s, "a<b"s,
                                "a>b"s,          "a|b"s,           "a/b"s, "a\x01"s + "b", "a\nb"s,
                                "a\x1F"s,        "\tx"s,           "a\0b"s};
  for (const std::string& name : marked) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_FALSE(IsWindowsName(name));
    // A marked name is the original with one NUL byte in front; since any path holding a NUL is
    // refused, such a name can never be mapped into a path.
    EXPECT_EQ(ListedName(name), "\0"s + name);
  }
}

TEST(PathMapTest, MalformedEntriesAreLeftOut) {
  // Only E=/media/usb survives: a relative folder, a two-letter root, an entry without "=" and one
  // with no root are dropped without failing the parse.
  const DriveMap map = DriveMap::Parse("C=relative;XY=/x;D;=/y;E=/media/usb");
  ASSERT_EQ(map.Entries().size(), 1u);
  EXPECT_EQ(map.Entries()[0].root, "E:");
}

TEST(PathMapTest, LinuxFoldersUnderADriveGoBackToWindowsForm) {
  const DriveMap map = DriveMap::Parse("C=/mnt/win;E=/mnt/win/usb");
  EXPECT_EQ(map.ToWindows("/mnt/win/Sources/Tools"), "C:\\Sources\\Tools");
  EXPECT_EQ(map.ToWindows("/mnt/win"), "C:\\");
  // E's folder lies inside C's, so the longest matching folder decides.
  EXPECT_EQ(map.ToWindows("/mnt/win/usb/a"), "E:\\a");  // the deepest folder wins
  // "/mnt/windows" starts with the text "/mnt/win" but is not under that folder, so matching goes
  // by whole path components.
  EXPECT_EQ(map.ToWindows("/mnt/windows"), std::nullopt);
  EXPECT_EQ(map.ToWindows("/opt/x"), std::nullopt);
}

}  // namespace
}  // namespace tmnv::platform::linux_impl
