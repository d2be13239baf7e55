#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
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

  // What keeps a saved value: "/" for the root itself, and the names of the root's entries
  // that carry one.
  std::vector<std::string> Kept() const {
    std::vector<std::string> kept;
    if (!Fields(volume_->MountPoint()).empty()) kept.push_back("/");
    for (const std::string& name : testing::Names(volume_->MountPoint())) {
      if (!Fields(volume_->HostPath(name)).empty()) kept.push_back(name);
    }
    return kept;
  }

  // The saved value's fields (value, boot, mount) on an entry, never through a link.
  static std::vector<std::string> Fields(const std::string& path) {
    char text[256] = {};
    const ssize_t got = ::lgetxattr(path.c_str(), kAttribute, text, sizeof text);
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

  // Changes one field of the value a killed run saved on the root.
  void Forge(size_t field, const std::string& value) {
    std::vector<std::string> fields = Fields(volume_->MountPoint());
    ASSERT_EQ(fields.size(), 3u);
    fields[field] = value;
    SetFields(volume_->MountPoint(), fields);
  }

  // An empty file that keeps a value, as earlier versions of this program made them.
  void MakeEarlierFile(const std::string& name, const std::vector<std::string>& fields) {
    const std::string path = volume_->HostPath(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    SetFields(path, fields);
  }

  Volumes& volumes_ = *linux_impl::LinuxVolumes();
  std::unique_ptr<LoopVolume> volume_;
  int64_t own_ = 0;
  std::string volume_blocks_;
  std::vector<std::string> warnings_;  // what the run's release said
};

struct SavedCase {
  const char* name;
  std::function<void(Ext4HeldBackClusters&)> before;
  bool own_after = true;  // else the knob stays at the 0 the run found, and the saved value
                          // with it, for a run that may put it back
  std::function<void(Ext4HeldBackClusters&)> after = nullptr;
};

void PrintTo(const SavedCase& c, std::ostream* out) { *out << c.name; }

class SavedValue : public Ext4HeldBackClusters, public ::testing::WithParamInterface<SavedCase> {};

// A run puts back only a value it saved itself on this very mount, no more than ext4's own
// default, and only while the knob is still at the 0 a killed run left; its own fill ends with
// the knob as the mount had it. Saved values go once the knob holds the mount's value, under
// whatever name, and what this program did not make stays.
TEST_P(SavedValue, IsPutBackOnlyWhenThisMountsOwn) {
  GetParam().before(*this);
  {
    const std::unique_ptr<ReservedSpaceRelease> release = Release();
    EXPECT_EQ(volume_->ReservedClusters(), 0);
    EXPECT_EQ(release != nullptr, GetParam().own_after);
    if (release) warnings_ = release->Warnings();
  }
  EXPECT_EQ(volume_->ReservedClusters(), GetParam().own_after ? own_ : 0);
  EXPECT_EQ(Kept().empty(), GetParam().own_after) << ::testing::PrintToString(Kept());
  if (GetParam().after) GetParam().after(*this);
}

// Fills every free inode of the volume with empty files.
void UseUpInodes(Ext4HeldBackClusters& t) {
  const std::string folder = t.volume_->HostPath("inodes");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  for (int n = 0;; ++n) {
    const int fd = ::open((folder + "/" + std::to_string(n)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(t.volume_->MountPoint().c_str(), &figures), 0);
  ASSERT_EQ(figures.f_ffree, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedValue,
    ::testing::Values(
        // The value stays on the root itself while the fill runs: no entry that anybody who
        // may write the root could rename or replace.
        SavedCase{"KeptOnTheRootDuringTheFill",
                  [](Ext4HeldBackClusters& t) {
                    const std::vector<std::string> names = testing::Names(t.volume_->MountPoint());
                    auto release = t.Release();
                    EXPECT_EQ(testing::Names(t.volume_->MountPoint()), names);
                    EXPECT_EQ(t.Kept(), std::vector<std::string>{"/"});
                    const std::vector<std::string> fields = t.Fields(t.volume_->MountPoint());
                    ASSERT_EQ(fields.size(), 3u);
                    EXPECT_EQ(fields[0], std::to_string(t.own_));
                    EXPECT_TRUE(release->Warnings().empty());
                  }},
        // A volume whose every inode is taken keeps the value as well.
        SavedCase{"KilledWithoutASpareInode",
                  [](Ext4HeldBackClusters& t) {
                    UseUpInodes(t);
                    t.Killed();
                  }},
        SavedCase{"AboveTheDefault",
                  [](Ext4HeldBackClusters& t) {
                    t.Killed();
                    t.Forge(0, t.volume_blocks_);
                  }},
        SavedCase{"EarlierBoot",
                  [](Ext4HeldBackClusters& t) {
                    t.Killed();
                    t.Forge(1, "0123456789abcdef0123456789abcdef");
                  },
                  false},
        SavedCase{"EarlierMount",
                  [](Ext4HeldBackClusters& t) {
                    t.Killed();
                    t.Forge(2, "u1");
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
                    std::vector<std::string> fields = t.Fields(t.volume_->MountPoint());
                    ASSERT_EQ(fields.size(), 3u);
                    fields[0] = "7";
                    t.MakeEarlierFile(std::string(kPrefix) + "7.tmp", fields);
                  }},
        // Files of earlier versions that another user renamed, to a name like theirs or to
        // any other, go once the knob holds the mount's value.
        SavedCase{"EarlierFilesRenamedByAnotherUser",
                  [](Ext4HeldBackClusters& t) {
                    const std::vector<std::string> fields{"7", "0123456789abcdef0123456789abcdef",
                                                          "k1"};
                    t.MakeEarlierFile(std::string(kPrefix) + "86491.tmp.stash0", fields);
                    t.MakeEarlierFile("stash", fields);
                    ASSERT_EQ(t.Kept().size(), 2u);
                  },
                  true,
                  [](Ext4HeldBackClusters& t) {
                    EXPECT_TRUE(t.warnings_.empty()) << ::testing::PrintToString(t.warnings_);
                  }},
        // Entries at such names that this program did not make stay, and the run says so: a
        // link of another user, a file without the value.
        SavedCase{"EntriesItDidNotMakeStay",
                  [](Ext4HeldBackClusters& t) {
                    const std::string link = t.volume_->HostPath(std::string(kPrefix) + "1.tmp");
                    ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
                    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
                    testing::WriteAll(t.volume_->HostPath(std::string(kPrefix) + "2.tmp"), "");
                  },
                  true,
                  [](Ext4HeldBackClusters& t) {
                    const std::vector<std::string> names = testing::Names(t.volume_->MountPoint());
                    for (const std::string name : {"1.tmp", "2.tmp"}) {
                      const std::string full = kPrefix + name;
                      EXPECT_NE(std::find(names.begin(), names.end(), full), names.end()) << full;
                      EXPECT_EQ(std::count_if(t.warnings_.begin(), t.warnings_.end(),
                                              [&](const std::string& w) {
                                                return w.find(full) != std::string::npos;
                                              }),
                                1)
                          << full << ": " << ::testing::PrintToString(t.warnings_);
                    }
                  }},
        // A root whose attribute room is taken keeps no value: the fill goes on and says that
        // a kill would leave the clusters given up.
        SavedCase{"RootTakesNoFurtherAttribute",
                  [](Ext4HeldBackClusters& t) {
                    const std::string root = t.volume_->MountPoint();
                    int pads = 0;
                    std::string name = "trusted.pad0";
                    for (const size_t size : {200, 8}) {
                      const std::string pad(size, 'x');
                      while (::setxattr(root.c_str(), name.c_str(), pad.data(), pad.size(),
                                        XATTR_CREATE) == 0) {
                        name = "trusted.pad" + std::to_string(++pads);
                      }
                      ASSERT_EQ(errno, ENOSPC);
                    }
                  },
                  true,
                  [](Ext4HeldBackClusters& t) {
                    ASSERT_EQ(t.warnings_.size(), 1u);
                    EXPECT_NE(t.warnings_[0].find("cannot be kept on the volume"),
                              std::string::npos)
                        << t.warnings_[0];
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::platform
