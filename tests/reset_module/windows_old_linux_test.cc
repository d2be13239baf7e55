// Windows.old removal on the real Linux file layer, in a temporary folder that stands for C:.

#include <sys/stat.h>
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

// Links inside go as links: the folder and the file they lead to keep content and modes.
TEST_F(WindowsOldLinuxTest, TreeGoesAndWhatItsLinksLeadToStays) {
  const fs::path old = volume_ / "Windows.old";
  fs::create_directories(old / "Windows" / "System32");
  std::ofstream(old / "Windows" / "System32" / "kernel32.dll") << "x";
  chmod((old / "Windows" / "System32" / "kernel32.dll").c_str(), 0444);
  chmod((old / "Windows" / "System32").c_str(), 0555);
  fs::create_directory_symlink(outside_, old / "Users");
  fs::create_symlink(outside_ / "photo.jpg", old / "photo-link.jpg");
  fs::create_symlink(dir_ / "nowhere", old / "dangling");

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

}  // namespace
}  // namespace tmnv
