#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/failure.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/ntfs_free_records.h"
#include "platform/volumes.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"

namespace tmnv::platform {
namespace {

using testing::LoopVolume;
using testing::VolumeKind;

// Runs `body` in a forked child and answers its exit code: 0 when it raised an access-denied
// failure whose message holds `why`, 1 when it raised none, 2 for another failure, 4 for
// anything else; `body` may end the child with a code of its own. -1 when no child ran.
int ExitOfChild(const std::function<void()>& body, const std::string& why) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    try {
      body();
      ::_exit(1);
    } catch (const Failure& failure) {
      const bool says_why = failure.Message().find(why) != std::string::npos;
      ::_exit(failure.Win32Code() == win32::kAccessDenied && says_why ? 0 : 2);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class LinuxVolumesOnAVolume : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam());
    volume_ = LoopVolume::Create({.kind = GetParam(), .size_mib = 64, .drive = 'V'});
  }

  Volumes& volumes_ = *linux_impl::LinuxVolumes();
  std::unique_ptr<LoopVolume> volume_;
};

TEST_P(LinuxVolumesOnAVolume, FiguresAndName) {
  const bool ntfs = GetParam() == VolumeKind::kNtfs;
  EXPECT_EQ(volumes_.FileSystemName("V:\\"), ntfs ? "NTFS" : "ext4");
  EXPECT_TRUE(volumes_.IsVolumeRoot("V:\\"));
  EXPECT_FALSE(volumes_.IsVolumeRoot("V:\\lost+found"));

  struct statvfs figures {};
  ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &figures), 0);
  const VolumeSpace space = volumes_.GetDiskFreeSpaceEx("V:\\");
  EXPECT_EQ(space.total_bytes, static_cast<int64_t>(figures.f_blocks * figures.f_frsize));
  EXPECT_EQ(space.free_bytes, static_cast<int64_t>(figures.f_bfree * figures.f_frsize));
  // The tests run as root, who may write the blocks ext4 keeps for root (5 % by default):
  // they are free for the caller; the clusters the kernel holds back are not.
  const int64_t held_back = volume_->HeldBackBlocks();
  if (!ntfs) {
    EXPECT_GT(held_back, 0);
    EXPECT_GT(volume_->RootBlocks(), 0);
  }
  const int64_t for_root = static_cast<int64_t>(figures.f_bfree) - held_back;
  EXPECT_EQ(space.available_bytes, for_root * static_cast<int64_t>(figures.f_frsize));

  DiskGeometry geometry;
  uint32_t error = 0;
  ASSERT_TRUE(volumes_.GetDiskFreeSpace("V:\\", geometry, error));
  EXPECT_EQ(geometry.sectors_per_cluster * geometry.bytes_per_sector, volume_->ClusterSize());
  EXPECT_EQ(geometry.total_clusters, figures.f_blocks);
  EXPECT_EQ(static_cast<int64_t>(geometry.free_clusters), for_root);
}

TEST_P(LinuxVolumesOnAVolume, AFullVolumeAnswersDiskFullAndTrimIsPunchingHoles) {
  std::unique_ptr<VolumeFile> file = volumes_.CreateFillFile("V:\\fill.tmp");
  std::vector<uint8_t> block(65536, 0xA5);
  int64_t written = 0;
  uint32_t code = 0;
  FailureKind kind = FailureKind::kOther;
  try {
    for (;;) {
      file->Write(block);
      written += static_cast<int64_t>(block.size());
    }
  } catch (const Failure& failure) {
    code = failure.Win32Code();
    kind = failure.Kind();
  }
  EXPECT_EQ(code, win32::kDiskFull);
  EXPECT_EQ(kind, FailureKind::kIo);
  EXPECT_GT(written, 32 << 20);
  file->Flush();
  file->Close();

  std::vector<uint8_t> input(24);
  input[4] = 1;                      // one range
  const uint64_t length = 16 << 20;  // the first 16 MiB
  for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<uint8_t>(length >> (8 * i));
  std::unique_ptr<VolumeFile> trim = volumes_.OpenExclusive("V:\\fill.tmp");
  struct stat before {};
  ASSERT_EQ(::stat(volume_->HostPath("fill.tmp").c_str(), &before), 0);
  const uint32_t answer = trim->FileLevelTrim(input);
  struct stat after {};
  ASSERT_EQ(::stat(volume_->HostPath("fill.tmp").c_str(), &after), 0);
  if (GetParam() == VolumeKind::kNtfs) {
    // ntfs-3g does not punch holes: the storage does not take file-level TRIM.
    EXPECT_EQ(answer, win32::kNotSupported);
  } else {
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_LE(after.st_blocks, before.st_blocks - (16 << 20) / 512);
  }
  trim.reset();
  volumes_.DeleteFile("V:\\fill.tmp");
  EXPECT_FALSE(volumes_.FileExists("V:\\fill.tmp"));
}

// ext4 holds clusters back from everybody's writes; they are given up while the release lives
// and held back as before afterwards. NTFS keeps nothing back.
TEST_P(LinuxVolumesOnAVolume, SpaceKeptBackIsReleasedForAWhile) {
  if (GetParam() == VolumeKind::kNtfs) {
    EXPECT_EQ(volumes_.ReleaseReservedSpace("V:\\"), nullptr);
    return;
  }
  const int64_t held_back = volume_->HeldBackBlocks();
  ASSERT_GT(held_back, 0);
  struct statvfs before {};
  ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &before), 0);
  {
    std::unique_ptr<ReservedSpaceRelease> release = volumes_.ReleaseReservedSpace("V:\\");
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(volume_->HeldBackBlocks(), 0);
    struct statvfs during {};
    ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &during), 0);
    EXPECT_EQ(during.f_bavail, before.f_bavail + static_cast<uint64_t>(held_back));
    // Every free block is the caller's (root's) now.
    EXPECT_EQ(volumes_.GetDiskFreeSpaceEx("V:\\").available_bytes,
              static_cast<int64_t>(during.f_bfree * during.f_frsize));
  }
  EXPECT_EQ(volume_->HeldBackBlocks(), held_back);
}

// The free file records are counted from a path relative to the current folder as from the
// mount itself; a volume of another file system answers as from its mount. Counted in a child
// with a deadline: a count that never ends fails instead of holding the tests.
TEST_P(LinuxVolumesOnAVolume, FreeRecordsFromARelativePath) {
  const std::string mount = volume_->MountPoint();
  ::mkdir((mount + "/sub").c_str(), 0755);
  std::ofstream(mount + "/sub/file") << "x";
  FreeFileRecords expected;
  uint32_t expected_error = 0;
  const bool expected_ok =
      linux_impl::CountNtfsFreeRecords(mount, ".tmnv_", expected, expected_error);
  EXPECT_EQ(expected_ok, GetParam() == VolumeKind::kNtfs);
  for (const char* relative : {".", "sub", "sub/file"}) {
    SCOPED_TRACE(relative);
    EXPECT_EXIT(
        {
          ::alarm(30);
          if (::chdir(mount.c_str()) != 0) std::_Exit(2);
          FreeFileRecords counted;
          uint32_t error = 0;
          const bool ok = linux_impl::CountNtfsFreeRecords(relative, ".tmnv_", counted, error);
          const bool same = ok == expected_ok && error == expected_error &&
                            counted.records == expected.records &&
                            counted.free == expected.free &&
                            counted.holding_old == expected.holding_old;
          std::_Exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ext4 alone keeps blocks for root and has a fixed number of file entries (inodes).
class LinuxVolumesOnExt4 : public ::testing::Test {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
    volume_ = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 64, .drive = 'V'});
  }

  Volumes& volumes_ = *linux_impl::LinuxVolumes();
  std::unique_ptr<LoopVolume> volume_;
};

// Without root's rights the blocks ext4 keeps for root cannot be written: the free-space
// answer leaves them out of the caller's bytes and says whom they are kept for, and the
// clusters the kernel holds back cannot be given up either. Root's own answer keeps nothing.
TEST_F(LinuxVolumesOnExt4, WithoutRootsRightsTheBlocksKeptForRootAreOutOfReach) {
  EXPECT_EQ(volumes_.GetDiskFreeSpaceEx("V:\\").kept_from_caller, "");
  const std::string mount = volume_->MountPoint();
  ASSERT_EQ(::chmod(mount.substr(0, mount.find_last_of('/')).c_str(), 0755), 0);
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(mount.c_str(), &figures), 0);
  const int exit_code = ExitOfChild([&] {
    constexpr uid_t kNobody = 65534;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(3);
    }
    const VolumeSpace space = volumes_.GetDiskFreeSpaceEx("V:\\");
    if (space.kept_from_caller != "kept for root" ||
        space.available_bytes != static_cast<int64_t>(figures.f_bavail * figures.f_frsize)) {
      ::_exit(5);
    }
    volumes_.ReleaseReservedSpace("V:\\");
  }, "cannot be given up");
  EXPECT_EQ(exit_code, 0);
}

// A fill file's map stays in ext4's journal until the journal is written home; deleted before,
// the blocks it took keep their old data. A process without CAP_SYS_ADMIN (a container, a user
// namespace) may not ask for that: its flush fails and says why, never passes as done.
TEST_F(LinuxVolumesOnExt4, AJournalCheckpointRefusedForWantOfTheRightFailsTheFlush) {
  const int exit_code = ExitOfChild([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(3);
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
    const std::unique_ptr<VolumeFile> file = volumes_.CreateFillFile("V:\\.tmnv_checkpoint.tmp");
    const std::vector<uint8_t> bytes(64 * 1024, 0x5A);
    file->Write(bytes);
    file->Flush();
  }, "CAP_SYS_ADMIN");
  EXPECT_EQ(exit_code, 0);
}

// A volume that has free blocks but no free inode refuses a new file, which is not "disk full":
// 82, with the cause in the message.
TEST_F(LinuxVolumesOnExt4, NoFreeInodeIsNoFullVolume) {
  int made = 0;
  for (;; ++made) {
    const std::string path = volume_->HostPath("e" + std::to_string(made));
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  ASSERT_GT(made, 1000);
  try {
    volumes_.CreateFillFile("V:\\fill.tmp");
    ADD_FAILURE() << "created";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Win32Code(), win32::kCannotMake);
    EXPECT_EQ(failure.Kind(), FailureKind::kIo);
    EXPECT_NE(failure.Message().find("no free inode is left"), std::string::npos)
        << failure.Message();
  }
  // With one inode free again the file is made; a volume whose blocks are all taken answers
  // "disk full" for its writes as before.
  ASSERT_EQ(::unlink(volume_->HostPath("e0").c_str()), 0);
  EXPECT_NE(volumes_.CreateFillFile("V:\\fill.tmp"), nullptr);
  // Held until it is deleted, as every fill file: deleted, it lets the volume be unmounted.
  volumes_.DeleteFile("V:\\fill.tmp");
}

// The drive map may name the mount through a link: TRIM reaches the volume behind it. A link
// to a folder inside the volume is no volume of its own, as the folder itself is not.
TEST_F(LinuxVolumesOnExt4, TrimFollowsTheDriveMapsLinkToTheMount) {
  TMNV_REQUIRE_DISCARDS(*volume_);
  ASSERT_EQ(volumes_.TrimDeletedClusters("V:\\").error, 0u);
  const testing::TempFolder links;
  ASSERT_EQ(::mkdir(volume_->HostPath("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(volume_->MountPoint().c_str(), (links / "mount").c_str()), 0);
  ASSERT_EQ(::symlink(volume_->HostPath("sub").c_str(), (links / "sub").c_str()), 0);
  const testing::ScopedEnv drives("TMNV_DRIVES",
                                  "L=" + (links / "mount") + ";S=" + (links / "sub"));
  EXPECT_EQ(volumes_.TrimDeletedClusters("L:\\").error, 0u);
  EXPECT_EQ(volumes_.TrimDeletedClusters("S:\\").error, win32::kNotReady);
}

// File-level TRIM opens a fill file again by its name. Whoever may write the folder can by
// then have moved the fill file away and put another file there (here a second link to a live
// file): the name still reaches the fill file the run holds, under whatever name it has now,
// and a file this process did not make as a fill file is never punched.
TEST_F(LinuxVolumesOnExt4, TrimPunchesOnlyTheFillFileThisProcessMade) {
  const int64_t size = 1 << 20;
  std::unique_ptr<VolumeFile> fill = volumes_.CreateFillFile("V:\\fill.tmp");
  fill->Write(std::vector<uint8_t>(static_cast<size_t>(size), 0xA5));
  fill->Close();
  ASSERT_EQ(::rename(volume_->HostPath("fill.tmp").c_str(), volume_->HostPath("away").c_str()), 0);
  const std::string content = testing::RandomContent(static_cast<size_t>(size), 3);
  testing::WriteAll(volume_->HostPath("live"), content);
  ASSERT_EQ(::link(volume_->HostPath("live").c_str(), volume_->HostPath("fill.tmp").c_str()), 0);
  ::sync();
  std::vector<uint8_t> input(24);
  input[4] = 1;  // one range, from 0
  for (int i = 0; i < 8; ++i) input[16 + i] = static_cast<uint8_t>(size >> (8 * i));

  EXPECT_EQ(volumes_.OpenExclusive("V:\\fill.tmp")->FileLevelTrim(input), 0u);
  EXPECT_EQ(volumes_.OpenExclusive("V:\\live")->FileLevelTrim(input), win32::kAccessDenied);

  EXPECT_TRUE(testing::ReadAll(volume_->HostPath("live")) == content);
  struct stat away {};
  ASSERT_EQ(::stat(volume_->HostPath("away").c_str(), &away), 0);
  EXPECT_EQ(away.st_blocks, 0);

  // Back at its name, the fill file is deleted and lets the volume go.
  ASSERT_EQ(::unlink(volume_->HostPath("fill.tmp").c_str()), 0);
  ASSERT_EQ(::rename(volume_->HostPath("away").c_str(), volume_->HostPath("fill.tmp").c_str()), 0);
  volumes_.DeleteFile("V:\\fill.tmp");
}

// FITRIM needs CAP_SYS_ADMIN; root without it is refused, and the answer names the missing
// right rather than blaming the volume. Asked from a child that drops the right.
TEST_F(LinuxVolumesOnExt4, TrimWithoutTheRightNamesIt) {
  TMNV_REQUIRE_DISCARDS(*volume_);
  // With the right the volume takes it. Asked first: the child shares the watch on the mount
  // table, and a change it takes in would pass this process by.
  ASSERT_EQ(volumes_.TrimDeletedClusters("V:\\").error, 0u);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(2);
    caps[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(3);
    const FreedClustersTrim answer = volumes_.TrimDeletedClusters("V:\\");
    const std::string text =
        std::to_string(answer.error) + (answer.withheld ? " withheld: " : ": ") + answer.why;
    const bool written =
        ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "5: this process lacks CAP_SYS_ADMIN, which TRIM of a volume (FITRIM) needs");
}

// ntfs-3g's FITRIM zeroes clusters a live file holds at the end of the volume: none is sent to
// it, and the answer says so. The image keeps what a deleted file left allocated in it, as it
// would if anything had been discarded.
TEST(LinuxVolumesOnNtfs, NoTrimIsSentThroughNtfs3g) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = 64, .drive = 'V'});
  TMNV_REQUIRE_DISCARDS(*volume);
  testing::WriteAll(volume->HostPath("gone"), testing::RandomContent(8 << 20, 1));
  ::sync();
  ASSERT_EQ(::unlink(volume->HostPath("gone").c_str()), 0);
  ::sync();
  const auto allocated = [&] {
    struct stat image {};
    return ::stat(volume->ImagePath().c_str(), &image) == 0 ? image.st_blocks * 512 : -1;
  };
  const int64_t before = allocated();

  const FreedClustersTrim answer = linux_impl::LinuxVolumes()->TrimDeletedClusters("V:\\");

  EXPECT_TRUE(answer.withheld);
  EXPECT_EQ(answer.error, win32::kNotSupported);
  EXPECT_EQ(answer.why,
            "the TRIM of ntfs-3g (FITRIM) discards clusters that live files hold at the end of "
            "the volume, so none is sent");
  ::sync();
  EXPECT_EQ(allocated(), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinuxVolumesOnAVolume,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs";
                         });

}  // namespace
}  // namespace tmnv::platform
