#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/linux_parts.h"
#include "platform/volumes.h"
#include "support/host_files.h"
#include "support/loop_volume.h"

namespace tmnv::platform {
namespace {

using testing::LoopVolume;
using testing::VolumeKind;

constexpr char kPrefix[] = ".tmnv_reserved_clusters_";
constexpr char kAttribute[] = "trusted.tmnv.reserve";

// The clusters ext4 holds back for itself, given up while a fill runs, on a volume as
// mkfs.ext4 makes it. The knob is only read here: whatever value it ends at, a run set it.
class Ext4HeldBackClusters : public ::testing::Test {
 public:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
    volume_ = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 64, .drive = 'V'});
    own_ = volume_->ReservedClusters();
    ASSERT_GT(own_, 0);
    struct statvfs figures {};
    ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &figures), 0);
    volume_blocks_ = std::to_string(figures.f_blocks);
  }

  std::unique_ptr<ReservedSpaceRelease> Release() { return volumes_.ReleaseReservedSpace("V:\\"); }

  // A run killed while its fill has the clusters: the knob stays at 0, the saved value stays.
  void Killed() {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::unique_ptr<ReservedSpaceRelease> release = Release();
      if (release == nullptr) ::_exit(2);
      ::raise(SIGKILL);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_EQ(volume_->ReservedClusters(), 0);
  }

  std::vector<std::string> Saved() const {
    std::vector<std::string> saved;
    for (const std::string& name : testing::Names(volume_->MountPoint())) {
      if (name.rfind(kPrefix, 0) == 0) saved.push_back(name);
    }
    return saved;
  }

  // The one saved value's file; the test fails when there is not exactly one.
  std::string OnlySaved() const {
    const std::vector<std::string> saved = Saved();
    EXPECT_EQ(saved.size(), 1u);
    return saved.empty() ? std::string() : volume_->HostPath(saved.front());
  }

  // The saved value's fields: value, boot, mount.
  static std::vector<std::string> Fields(const std::string& path) {
    char text[256] = {};
    const ssize_t got = ::getxattr(path.c_str(), kAttribute, text, sizeof text);
    std::vector<std::string> fields;
    std::istringstream in(std::string(text, got > 0 ? static_cast<size_t>(got) : 0));
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
  }

  static void SetFields(const std::string& path, const std::vector<std::string>& fields) {
    std::string text;
    for (const std::string& field : fields) text += (text.empty() ? "" : " ") + field;
    ASSERT_EQ(::setxattr(path.c_str(), kAttribute, text.data(), text.size(), 0), 0);
  }

  // Changes one field of the only saved value and gives its file the name an earlier version
  // of this program read the value from.
  void Forge(size_t field, const std::string& value, const std::string& named) {
    const std::string path = OnlySaved();
    std::vector<std::string> fields = Fields(path);
    ASSERT_EQ(fields.size(), 3u);
    fields[field] = value;
    SetFields(path, fields);
    ASSERT_EQ(::rename(path.c_str(), volume_->HostPath(kPrefix + named + ".tmp").c_str()), 0);
  }

  Volumes& volumes_ = *linux_impl::LinuxVolumes();
  std::unique_ptr<LoopVolume> volume_;
  int64_t own_ = 0;
  std::string volume_blocks_;
};

struct SavedCase {
  const char* name;
  std::function<void(Ext4HeldBackClusters&)> before;
  bool own_after = true;  // else the knob stays at the 0 the run found, and the saved value
                          // with it, for a run that may put it back
};

class SavedValue : public Ext4HeldBackClusters, public ::testing::WithParamInterface<SavedCase> {};

// A run puts back only a value it saved itself on this very mount, no more than ext4's own
// default, and only while the knob is still at the 0 a killed run left; its own fill ends with
// the knob as the mount had it. Saved values go once the knob holds the mount's value.
TEST_P(SavedValue, IsPutBackOnlyWhenThisMountsOwn) {
  GetParam().before(*this);
  {
    const std::unique_ptr<ReservedSpaceRelease> release = Release();
    EXPECT_EQ(volume_->ReservedClusters(), 0);
    EXPECT_EQ(release != nullptr, GetParam().own_after);
  }
  EXPECT_EQ(volume_->ReservedClusters(), GetParam().own_after ? own_ : 0);
  EXPECT_EQ(Saved().empty(), GetParam().own_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedValue,
    ::testing::Values(
        // Anybody who may write the root can rename the file while the fill runs; the name
        // then claims every cluster of the volume.
        SavedCase{"RenamedDuringTheFill",
                  [](Ext4HeldBackClusters& t) {
                    auto release = t.Release();
                    const std::string path = t.OnlySaved();
                    struct stat st {};
                    ASSERT_EQ(::stat(path.c_str(), &st), 0);
                    EXPECT_EQ(st.st_blocks, 0);  // it takes no block of a full volume
                    const std::string to = t.volume_->HostPath(kPrefix + t.volume_blocks_ + ".tmp");
                    ASSERT_EQ(::rename(path.c_str(), to.c_str()), 0);
                    release.reset();
                    // Found under its new name, and gone with the run that made it.
                    EXPECT_TRUE(t.Saved().empty());
                  }},
        SavedCase{"AboveTheDefault",
                  [](Ext4HeldBackClusters& t) {
                    t.Killed();
                    t.Forge(0, t.volume_blocks_, t.volume_blocks_);
                  }},
        SavedCase{"EarlierBoot",
                  [](Ext4HeldBackClusters& t) {
                    t.Killed();
                    t.Forge(1, "0123456789abcdef0123456789abcdef", std::to_string(t.own_));
                  },
                  false},
        SavedCase{"EarlierMount",
                  [](Ext4HeldBackClusters& t) {
                    t.Killed();
                    t.Forge(2, "u1", std::to_string(t.own_));
                  },
                  false},
        // The volume's mount taken down while a bind mount keeps the volume mounted, and made
        // again from it: the knob and its 0 stay with the volume.
        SavedCase{"MountedAgainWhileTheVolumeStaysMounted",
                  [](Ext4HeldBackClusters& t) {
                    t.Killed();
                    char other[] = "/tmp/tmnv-bind-XXXXXX";
                    ASSERT_NE(::mkdtemp(other), nullptr);
                    const char* at = t.volume_->MountPoint().c_str();
                    ASSERT_EQ(::mount(at, other, nullptr, MS_BIND, nullptr), 0);
                    ASSERT_EQ(::umount2(at, 0), 0);
                    ASSERT_EQ(::mount(other, at, nullptr, MS_BIND, nullptr), 0);
                    ASSERT_EQ(::umount2(other, 0), 0);
                    ::rmdir(other);
                    ASSERT_EQ(t.volume_->ReservedClusters(), 0);
                  }},
        // A value of this mount left while the knob holds its own: put back, it would be
        // taken for the value the mount gave.
        SavedCase{"LeftWhileTheKnobHoldsItsValue",
                  [](Ext4HeldBackClusters& t) {
                    auto release = t.Release();
                    std::vector<std::string> fields = t.Fields(t.OnlySaved());
                    ASSERT_EQ(fields.size(), 3u);
                    fields[0] = "7";
                    const std::string left = t.volume_->HostPath(std::string(kPrefix) + "7.tmp");
                    const int fd = ::open(left.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                    ASSERT_GE(fd, 0);
                    ::close(fd);
                    t.SetFields(left, fields);
                    release.reset();
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::platform
