/*
 * Checks the path helpers PathJoin, PathRoot, IsFullyQualified, PathFileName and PathDirectory
 * against tables of drive, UNC, rooted, relative and Linux-style paths. Each test walks its case
 * table and labels failures with SCOPED_TRACE.
 */
#include "base/win_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tmnv {
namespace {

TEST(WinPathTest, JoinAddsOneSeparator) {
  struct Case {
    const char* left;
    const char* right;
    const char* expected;
  };
  // A left side already ending in a separator gets none added, and an empty left side returns the
  // right side alone; "//srv/share" expects a backslash where "/mnt/win" takes a slash.
  const Case cases[] = {
      {"C:", "Recovery", "C:\\Recovery"},
      {"C:\\", "Recovery", "C:\\Recovery"},
      {"C:\\Recovery", "OEM", "C:\\Recovery\\OEM"},
      {"/mnt/usb/", "reset.log", "/mnt/usb/reset.log"},
      // A Linux path takes a slash: its volume is found along its slashes.
      {"/mnt/win", "Recovery", "/mnt/win/Recovery"},
      {"/", "Windows.old", "/Windows.old"},
      {"//srv/share", "run", "//srv/share\\run"},
      {"", "reset-job.json", "reset-job.json"},
      {"X:\\Sources\\Recovery\\Tools\\", "reset-job.json",
       "X:\\Sources\\Recovery\\Tools\\reset-job.json"},
      {"\\\\srv\\share", "run", "\\\\srv\\share\\run"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the expected string, so the failing row can be found.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(PathJoin(c.left, c.right), c.expected);
  }
}

TEST(WinPathTest, RootWithWindowsRules) {
  struct Case {
    const char* path;
    std::optional<std::string> root;
  };
  // std::nullopt marks input that is no path (empty or only spaces), while "" is a relative path
  // with no root; "1:\\x" shows a digit is no drive letter.
  const Case cases[] = {
      {"D:\\Windows", "D:\\"},
      {"X:\\Sources\\Recovery\\Tools\\", "X:\\"},
      {"d:/x", "d:/"},
      {"D:", "D:"},
      {"D:Windows", "D:"},
      {"\\\\srv\\share\\dir", "\\\\srv\\share"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\srv", "\\\\srv"},
      {"\\Windows", "\\"},
      {"/mnt/win/x", "/"},
      {"Windows", ""},
      {"1:\\x", ""},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathRoot(c.path), c.root);
  }
}

TEST(WinPathTest, QualifiedNamesAndParts) {
  struct Case {
    const char* path;
    bool fully_qualified;
    const char* file_name;
    const char* directory;
  };
  // Drive-relative "C:reset.log" and root-relative "\\Windows" are not fully qualified and have an
  // empty directory; "C:\\" has no file name.
  const Case cases[] = {
      {"C:\\Recovery\\reset.log", true, "reset.log", "C:\\Recovery"},
      {"C:\\", true, "", "C:"},
      {"C:reset.log", false, "C:reset.log", ""},
      {"\\\\srv\\share\\a", true, "a", "\\\\srv\\share"},
      {"/mnt/usb/a/b", true, "b", "/mnt/usb/a"},
      {"\\Windows", false, "Windows", ""},
      {"reset.log", false, "reset.log", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsFullyQualified(c.path), c.fully_qualified);
    EXPECT_EQ(PathFileName(c.path), c.file_name);
    EXPECT_EQ(PathDirectory(c.path), c.directory);
  }
}

}  // namespace
}  // namespace tmnv
