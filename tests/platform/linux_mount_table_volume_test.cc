#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/mount_table.h"
#include "support/loop_volume.h"

namespace tmnv::platform::linux_impl {
namespace {

using testing::LoopVolume;
using testing::VolumeKind;

bool Lists(const std::vector<Mount>& mounts, const std::string& mount_point) {
  return std::any_of(mounts.begin(), mounts.end(),
                     [&](const Mount& m) { return m.mount_point == mount_point; });
}

// The kernel tells a change of the mount table once per open file description, to whoever
// asks first. A child forked after the table was read shares that description: what it asks
// must not keep the change from its parent.
TEST(MountTable, AChildThatAsksFirstDoesNotHideAChangeFromItsParent) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
  const uint64_t before = MountTableGeneration();
  ReadMounts();
  const std::unique_ptr<LoopVolume> volume = LoopVolume::Create({.kind = VolumeKind::kExt4});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(Lists(ReadMounts(), volume->MountPoint()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child does not see the new mount";
  EXPECT_TRUE(Lists(ReadMounts(), volume->MountPoint()));
  EXPECT_GT(MountTableGeneration(), before);
}

}  // namespace
}  // namespace tmnv::platform::linux_impl
