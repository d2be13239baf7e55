#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "module_log/module_log.h"
#include "reset_module/reset_result.h"
#include "reset_module/reset_run.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

std::vector<std::string> FillFilesLeft(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.find(".tmnv_") != std::string::npos) names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

bool HasLine(const ModuleLog& log, const std::string& text) {
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The clusters of a file as its file system maps them (FIBMAP: ext4's blocks, the NTFS
// clusters ntfs-3g maps for a volume on a block device), in the file's order.
std::vector<int64_t> ClustersOf(const std::string& path) {
  std::vector<int64_t> clusters;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return clusters;
  struct stat st {};
  int block_size = 0;
  if (::fstat(fd, &st) == 0 && ::ioctl(fd, FIGETBSZ, &block_size) == 0 && block_size > 0) {
    for (int i = 0; static_cast<int64_t>(i) * block_size < st.st_size; ++i) {
      int cluster = i;
      if (::ioctl(fd, FIBMAP, &cluster) != 0) break;
      clusters.push_back(cluster);
    }
  }
  ::close(fd);
  return clusters;
}

struct LiveFile {
  std::string relative;
  std::string content;
};

// The volume's last cluster a file can hold: NTFS keeps its last one for the boot sector's
// copy (ntfs-3g's statvfs counts the clusters before it); ext4 as mkfs.ext4 makes it spans
// the whole image.
int64_t LastCluster(const LoopVolume& volume) {
  if (volume.Kind() == VolumeKind::kNtfs) {
    struct statvfs figures {};
    if (::statvfs(volume.MountPoint().c_str(), &figures) != 0) return -1;
    return static_cast<int64_t>(figures.f_blocks) - 1;
  }
  struct stat image {};
  if (::stat(volume.ImagePath().c_str(), &image) != 0) return -1;
  return image.st_size / volume.ClusterSize() - 1;
}

// The volume's first free cluster, before any file is placed.
int64_t FirstFreeCluster(LoopVolume& volume) {
  if (volume.Kind() == VolumeKind::kExt4) volume.Unmount();
  const std::vector<LoopVolume::Extent> free = volume.FreeExtents();
  volume.Mount();
  return free.empty() ? -1 : free.front().first;
}

// Whether a cluster lies within `count` clusters of either edge of the free space.
struct Edges {
  int64_t first;
  int64_t last;
  bool Near(int64_t cluster, int64_t count) const {
    return (cluster >= first && cluster < first + count) || cluster > last - count;
  }
};

// ext4: the kernel's allocator keeps the end of a fresh volume free (it holds clusters back
// from every write), so two files are written into the unmounted image with debugfs while
// every free block but the first and the last `count` is marked taken; they get exactly those.
void PlaceExt4FilesAtTheEdges(LoopVolume& volume, const Edges& edges, int64_t count,
                              std::vector<LiveFile>& kept) {
  volume.Unmount();
  const TempFolder scratch;
  std::ofstream script(scratch / "script");
  std::ofstream undo(scratch / "undo");
  for (const LoopVolume::Extent& extent : volume.FreeExtents()) {
    for (int64_t block = extent.first; block < extent.first + extent.count; ++block) {
      if (edges.Near(block, count)) continue;
      int64_t end = block;
      while (end < extent.first + extent.count && !edges.Near(end, count)) ++end;
      script << "setb " << block << " " << end - block << "\n";
      undo << "freeb " << block << " " << end - block << "\n";
      block = end;
    }
  }
  for (const char* name : {"Edge1", "Edge2"}) {
    kept.push_back({name, RandomContent(static_cast<size_t>(count * volume.ClusterSize()),
                                        static_cast<unsigned>(kept.size() + 7))});
    WriteAll(scratch / name, kept.back().content);
    script << "write " << (scratch / name) << " " << name << "\n";
  }
  script.close();
  undo.close();
  ASSERT_EQ(RunCommand("debugfs -w -f " + (scratch / "script") + " " + volume.ImagePath() +
                       " >/dev/null 2>&1 && debugfs -w -f " + (scratch / "undo") + " " +
                       volume.ImagePath() + " >/dev/null 2>&1 && e2fsck -fn " + volume.ImagePath() +
                       " >/dev/null 2>&1"),
            0);
  volume.Mount();
}

// NTFS: files until the volume is full (large ones, then one cluster each), of which those
// that hold one of the first or the last 8 clusters of the free space stay.
void KeepNtfsFilesAtTheEdges(LoopVolume& volume, const Edges& edges, std::vector<LiveFile>& kept) {
  ASSERT_EQ(::mkdir(volume.HostPath("Live").c_str(), 0755), 0);
  std::vector<LiveFile> made;
  for (const size_t size : {size_t{256} << 10, size_t{4} << 10}) {
    for (;;) {
      LiveFile file{"Live/f" + std::to_string(made.size()),
                    RandomContent(size, static_cast<unsigned>(made.size()))};
      const std::string path = volume.HostPath(file.relative);
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << path;
      const bool whole = ::write(fd, file.content.data(), size) == static_cast<ssize_t>(size);
      if (::close(fd) != 0 || !whole) {
        ASSERT_EQ(::unlink(path.c_str()), 0);
        break;
      }
      made.push_back(std::move(file));
    }
  }
  ::sync();
  for (LiveFile& file : made) {
    const std::vector<int64_t> clusters = ClustersOf(volume.HostPath(file.relative));
    if (std::any_of(clusters.begin(), clusters.end(),
                    [&](int64_t c) { return edges.Near(c, 8); })) {
      kept.push_back(std::move(file));
    } else {
      ASSERT_EQ(::unlink(volume.HostPath(file.relative).c_str()), 0);
    }
  }
}

// Live files that hold the first and the last cluster of the volume's free space, with what
// they hold.
std::vector<LiveFile> LiveFilesAtTheEdges(LoopVolume& volume) {
  std::vector<LiveFile> kept;
  const Edges edges{FirstFreeCluster(volume), LastCluster(volume)};
  if (volume.Kind() == VolumeKind::kExt4) {
    PlaceExt4FilesAtTheEdges(volume, edges, 16, kept);
  } else {
    KeepNtfsFilesAtTheEdges(volume, edges, kept);
  }
  ::sync();
  std::vector<int64_t> held;
  for (const LiveFile& file : kept) {
    for (const int64_t c : ClustersOf(volume.HostPath(file.relative))) held.push_back(c);
  }
  EXPECT_NE(std::find(held.begin(), held.end(), edges.first), held.end())
      << "no live file holds the first free cluster " << edges.first;
  EXPECT_NE(std::find(held.begin(), held.end(), edges.last), held.end())
      << "no live file holds the volume's last cluster " << edges.last;
  return kept;
}

// The erasure step on a real volume, with the real engine and the Linux volumes: what the step
// reads from the volume and what file-level TRIM does there.
class ErasureStepOnAVolume : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam());
    volume_ = LoopVolume::Create({.kind = GetParam(), .size_mib = 64, .drive = 'S'});
    Internals::SetLog(&log_);
  }
  void TearDown() override { Internals::SetLog(nullptr); }

  ResetResult Erase(bool ssd) {
    ResetJob order;
    order.EraseMethod = 0;  // Zeros
    order.IsSsd = ssd;
    ResetRun run("S:\\", log_, false);
    ResetResult result;
    run.EraseFreeSpace("S:\\", order, result);
    return result;
  }

  bool Ntfs() const { return GetParam() == VolumeKind::kNtfs; }

  ModuleLog log_;
  std::unique_ptr<LoopVolume> volume_;
};

TEST_P(ErasureStepOnAVolume, SsdOrderTrimsTheFillFilesWhereTheStorageTakesIt) {
  TMNV_REQUIRE_DISCARDS(*volume_);
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(volume_->MountPoint().c_str(), &figures), 0);

  const ResetResult result = Erase(/*ssd=*/true);

  EXPECT_EQ(result.FileSystem, Ntfs() ? "NTFS" : "ext4");
  EXPECT_EQ(result.Method, "Zeros");
  EXPECT_EQ(result.VolumeSizeBytes, static_cast<int64_t>(figures.f_blocks * figures.f_frsize));
  EXPECT_TRUE(HasLine(log_, "INFO  TRIM of the overwritten free space ("));
  if (Ntfs()) {
    // ntfs-3g cannot punch holes: the storage "does not take" file-level TRIM; and no TRIM of
    // the volume is sent to it, so none is claimed.
    EXPECT_EQ(result.DeleteNotificationOn, false);
    EXPECT_EQ(result.FileLevelTrimBytes, std::nullopt);
    EXPECT_TRUE(HasLine(log_, "INFO  The storage does not take file-level TRIM (error 50)"));
    EXPECT_FALSE(HasLine(log_, "bytes trimmed with file-level TRIM"));
  } else {
    // Every fill file was handed back whole: the last pass filled the free space with them,
    // the blocks ext4 keeps for root (the run is root's) and those it holds back included, and
    // what TRIM was sent for is exactly what they held.
    EXPECT_GE(result.FreeSpaceBytes,
              static_cast<int64_t>(figures.f_bfree * figures.f_frsize) - (64 << 10));
    ASSERT_TRUE(result.FileLevelTrimBytes.has_value());
    EXPECT_EQ(*result.FileLevelTrimBytes, result.FreeSpaceBytes);
    EXPECT_TRUE(HasLine(log_, "INFO  " + std::to_string(*result.FileLevelTrimBytes) +
                                  " bytes trimmed with file-level TRIM"));
    // No registry: delete notification counts as on.
    EXPECT_EQ(result.DeleteNotificationOn, true);
    EXPECT_EQ(result.Status, ResetStatus::Completed);
    EXPECT_TRUE(result.Errors.empty());
  }
  for (const std::string& text : result.Errors) EXPECT_EQ(text.find("TRIM"), std::string::npos);
  EXPECT_TRUE(FillFilesLeft(volume_->MountPoint()).empty());
}

// TRIM never reaches a cluster a live file holds, at either edge of the free space: files there
// keep every byte through an SSD order. ntfs-3g's own TRIM zeroes such clusters, so none is
// sent to it, and the result claims none; ext4 takes its TRIM and loses nothing.
TEST_P(ErasureStepOnAVolume, SsdOrderLeavesLiveFilesAtTheVolumesEdgesAlone) {
  TMNV_REQUIRE_DISCARDS(*volume_);
  const std::vector<LiveFile> live = LiveFilesAtTheEdges(*volume_);
  ASSERT_FALSE(HasFailure());

  const ResetResult result = Erase(/*ssd=*/true);

  EXPECT_EQ(result.Status, ResetStatus::Completed);
  EXPECT_TRUE(result.Errors.empty());
  // Read from the device again, not from what the kernel still holds in memory.
  volume_->Unmount();
  volume_->Mount();
  for (const LiveFile& file : live) {
    EXPECT_TRUE(ReadAll(volume_->HostPath(file.relative)) == file.content)
        << file.relative << " changed";
  }
  if (Ntfs()) {
    EXPECT_EQ(result.DeleteNotificationOn, false);
    EXPECT_EQ(result.FileLevelTrimBytes, std::nullopt);
    EXPECT_TRUE(HasLine(log_,
                        "WARN  No TRIM was sent to the storage of S:\\: the TRIM of ntfs-3g "
                        "(FITRIM) discards clusters that live files hold at the end of the volume, "
                        "so none is sent; the clusters the fill files freed are not released"));
    EXPECT_FALSE(HasLine(log_, "released with TRIM"));
  } else {
    EXPECT_EQ(result.DeleteNotificationOn, true);
    EXPECT_TRUE(
        HasLine(log_, "INFO  The clusters the fill files freed on S:\\ are released with TRIM"));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ErasureStepOnAVolume,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs";
                         });

}  // namespace
}  // namespace tmnv::testing
