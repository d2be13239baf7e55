#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/path_map.h"
#include "platform/linux/share_map.h"
#include "platform/files.h"
#include "platform/network.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using platform::linux_impl::AddShareMount;
using platform::linux_impl::LinuxPath;

bool KernelHasCifs() {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("cifs") != std::string::npos) return true;
  }
  return false;
}

// A share connected in this process is reached through its mount folder, under the share
// path in any case; ".." never leads out of the share. Before it is connected it is no path.
TEST(ShareMapTest, ConnectedShareIsReachableThroughItsMountFolder) {
  testing::TempFolder folder;
  fs::create_directory(folder / "TMNV-Logs");
  platform::FileSystem& files = *platform::linux_impl::LinuxFileSystem();

  EXPECT_FALSE(files.DirectoryExists(R"(\\filer\evidence\TMNV-Logs)"));
  AddShareMount(R"(\\Filer\Evidence)", folder.Path());
  EXPECT_TRUE(files.DirectoryExists(R"(\\filer\EVIDENCE\TMNV-Logs)"));
  EXPECT_EQ(LinuxPath(R"(\\filer\evidence\..\..\etc)"), folder / "etc");
  EXPECT_FALSE(files.DirectoryExists(R"(\\filer\other)"));
}

// Mount folders go below TMPDIR, which the test points at a folder of its own to see that a
// failed connection leaves nothing behind.
class LinuxNetworkTest : public ::testing::Test {
 protected:
  bool NothingLeft() const { return fs::is_empty(dir_.Path()); }

  platform::Network& network_ = *platform::linux_impl::LinuxNetwork();
  testing::TempFolder dir_;
  testing::ScopedEnv tmpdir_{"TMPDIR", dir_.Path()};
};

TEST_F(LinuxNetworkTest, PathsThatNameNoShareAreBadNetNames) {
  for (const char* path : {"", R"(C:\Evidence)", R"(\\server)", R"(\\server\)", R"(\\\share)",
                           "relative"}) {
    const platform::ShareConnection result = network_.Connect(path, std::nullopt, std::nullopt);
    EXPECT_EQ(result.error, static_cast<int32_t>(win32::kBadNetName)) << path;
    EXPECT_TRUE(result.local_path.empty());
  }
  EXPECT_TRUE(NothingLeft());
}

// A share path holding U+0000 is an invalid name: the server before the NUL is never asked,
// not even when the drive map holds its share.
TEST_F(LinuxNetworkTest, SharePathHoldingNulIsAnInvalidName) {
  testing::ScopedEnv drives("TMNV_DRIVES", "\\\\nas\\evidence=" + dir_.Path());
  using namespace std::string_literals;
  for (const std::string& path : {"\\\\nas\0evil\\evidence"s, "\\\\nas\\evidence\0\\x"s,
                                  "\\\\nas\\evidence\\runs\0"s}) {
    const platform::ShareConnection result = network_.Connect(path, std::nullopt, std::nullopt);
    EXPECT_EQ(result.error, static_cast<int32_t>(win32::kInvalidName));
    EXPECT_TRUE(result.local_path.empty());
  }
  EXPECT_TRUE(NothingLeft());
}

// A share the drive map holds already (TMNV_DRIVES) counts as connected, as Windows reports
// success for a share that is connected already.
TEST_F(LinuxNetworkTest, ShareInTheDriveMapIsConnectedAlready) {
  testing::ScopedEnv drives("TMNV_DRIVES", "C=/nonexistent;\\\\nas\\evidence=" + dir_.Path());
  const platform::ShareConnection result =
      network_.Connect(R"(\\NAS\Evidence\runs)", "user", "secret");
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.local_path, dir_.Path());
  EXPECT_TRUE(NothingLeft());
}

TEST_F(LinuxNetworkTest, UnknownServerIsBadNetPath) {
  const platform::ShareConnection result =
      network_.Connect(R"(\\tmnv-no-such-host.invalid\share)", "user", "secret");
  EXPECT_EQ(result.error, static_cast<int32_t>(win32::kBadNetPath));
  EXPECT_TRUE(NothingLeft());
}

// This machine's kernel has no cifs: the share cannot be connected, the code is the one
// Windows gives for a network that is not there, and nothing stays mounted or mapped.
TEST_F(LinuxNetworkTest, KernelWithoutCifsGivesNoNetwork) {
  if (KernelHasCifs()) GTEST_SKIP() << "the kernel has cifs";
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const platform::ShareConnection result =
      network_.Connect(R"(\\127.0.0.1\evidence\run)", "DOMAIN\\user", "pa,ss");
  EXPECT_EQ(result.error, static_cast<int32_t>(win32::kNoNetwork));
  EXPECT_TRUE(result.local_path.empty());
  EXPECT_TRUE(NothingLeft());
  EXPECT_FALSE(platform::linux_impl::LinuxFileSystem()->DirectoryExists(
      R"(\\127.0.0.1\evidence\run)"));
}

}  // namespace
}  // namespace tmnv
