#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/share_map.h"
#include "platform/network.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using platform::linux_impl::AddShareMount;
using platform::linux_impl::MapSharePath;

bool KernelHasCifs() {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("cifs") != std::string::npos) return true;
  }
  return false;
}

TEST(ShareMapTest, MapsOnlyConnectedSharesAndNeverLeavesTheShare) {
  AddShareMount(R"(\\Server1\Evidence)", "/mnt/share-1");
  const struct {
    const char* path;
    std::optional<std::string> expected;
  } cases[] = {
      {R"(\\Server1\Evidence)", "/mnt/share-1"},
      {R"(\\server1\EVIDENCE\TMNV-Logs\PC_1)", "/mnt/share-1/TMNV-Logs/PC_1"},
      {"//server1/evidence/a", "/mnt/share-1/a"},
      {R"(\\server1\evidence\a\.\b\..\c\)", "/mnt/share-1/a/c"},
      {R"(\\server1\evidence\..\..\etc)", "/mnt/share-1/etc"},
      {R"(\\server1\other\a)", std::nullopt},
      {R"(\\server2\evidence)", std::nullopt},
      {R"(C:\evidence)", std::nullopt},
      {"/mnt/share-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MapSharePath(c.path), c.expected) << c.path;
}

// Mount folders go below TMPDIR, which the test points at a folder of its own to see that a
// failed connection leaves nothing behind.
class LinuxNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tmnv-network-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* tmp = getenv("TMPDIR");
    if (tmp != nullptr) old_tmp_ = tmp;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_) {
      setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  bool NothingLeft() const { return fs::is_empty(dir_); }

  platform::Network& network_ = *platform::linux_impl::LinuxNetwork();
  fs::path dir_;
  std::optional<std::string> old_tmp_;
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
  EXPECT_EQ(MapSharePath(R"(\\127.0.0.1\evidence\run)"), std::nullopt);
}

}  // namespace
}  // namespace tmnv
