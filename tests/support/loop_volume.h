#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loop_device.h"
#include "support/temp_folder.h"

namespace tmnv::testing {

enum class VolumeKind { kExt4, kNtfs };

// A real file system on a small sparse image in a temporary folder, mounted from a loop device
// that passes discards on to the image where the machine allows it (LoopDevice): ext4 as
// mkfs.ext4 makes it by default (blocks kept for root, clusters the kernel holds back; a small
// image gets 1 KiB blocks) or NTFS through ntfs-3g with 4 KiB clusters. It
// can be registered as a drive letter through TMNV_DRIVES. Whatever way the test leaves, the
// destructor unmounts, detaches the loop device, deletes the folder and restores TMNV_DRIVES.
class LoopVolume {
 public:
  struct Options {
    VolumeKind kind = VolumeKind::kExt4;
    int64_t size_mib = 64;
    char drive = 0;                     // a drive letter to register, or 0 for none
    // ntfs-3g streams_interface=windows, the mount the README asks of users
    bool ntfs_windows_streams = true;
    int64_t ntfs_cluster_size = 4096;  // mkntfs -c
  };

  // Why this machine cannot make such a volume (not root, no loop devices, a tool missing),
  // or none when it can.
  static std::optional<std::string> Unavailable(VolumeKind kind);

  // Makes, formats and mounts the image. Raises std::runtime_error when a step fails.
  static std::unique_ptr<LoopVolume> Create(const Options& options);
  ~LoopVolume();
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  VolumeKind Kind() const { return options_.kind; }
  const std::string& MountPoint() const { return mount_point_; }
  const std::string& ImagePath() const { return image_; }
  // The volume root as the system names it: "T:\" with a drive letter, else the mount point
  // with a trailing slash.
  std::string Root() const;
  // A Linux path below the mount point.
  std::string HostPath(std::string_view relative) const;

  void Unmount();
  void Mount();
  // NTFS: unmounts, attaches the image to another loop device, lets the old one go and
  // mounts again, as when the disk is found under another device.
  void MoveToAnotherDevice();
  // The device the volume is mounted from, "/dev/loopN".
  const std::string& LoopDevice() const { return device_->Path(); }
  // Why TRIM sent to the volume cannot reach its image on this machine, or none when it can.
  std::optional<std::string> DiscardsRefused() const { return device_->DiscardsRefused(); }
  // The stream interface of the next NTFS mount.
  void SetNtfsWindowsStreams(bool on) { options_.ntfs_windows_streams = on; }
  bool IsMounted() const { return mounted_; }

  // The free clusters as the file system's own allocation map has them, as (first cluster,
  // count) runs, and the cluster size. ext4 reads the unmounted image; NTFS reads $Bitmap
  // through the mount.
  struct Extent {
    int64_t first = 0;
    int64_t count = 0;
  };
  std::vector<Extent> FreeExtents();
  // The size of the volume's clusters (ext4: its blocks).
  int64_t ClusterSize() const { return cluster_size_; }
  // ext4: the blocks the kernel holds back from every write on the mounted volume at the
  // moment (free blocks that are neither available nor kept for root); else 0.
  int64_t HeldBackBlocks() const;
  // ext4: the clusters the kernel holds back on the mounted volume, as its knob
  // (/sys/fs/ext4/<device>/reserved_clusters) has them; -1 when it cannot be read. Only read:
  // no test sets it.
  int64_t ReservedClusters() const;
  // ext4: the blocks kept for root, as the volume was made; else 0.
  int64_t RootBlocks() const { return root_blocks_; }

 private:
  explicit LoopVolume(Options options);
  void Format();
  void RegisterDrive();

  Options options_;
  std::unique_ptr<TempFolder> folder_;
  std::string image_;
  std::string mount_point_;
  std::unique_ptr<::tmnv::testing::LoopDevice> device_;
  bool mounted_ = false;
  int64_t cluster_size_ = 4096;
  int64_t root_blocks_ = 0;
  std::unique_ptr<ScopedEnv> drives_;
};

// True when the tests run under CI (CI=true), where a volume test must not skip.
bool InCi();

// Runs a shell command; its exit code, and its standard output into `output` when given.
int RunCommand(const std::string& command, std::string* output = nullptr);

// Occurrences of a marker in a file (the raw image), overlapping chunk borders included.
int64_t CountOccurrences(const std::string& path, std::string_view marker);
// The clusters of the given runs of an image that hold a byte other than zero.
std::vector<int64_t> NonZeroClusters(const std::string& image,
                                     const std::vector<LoopVolume::Extent>& extents,
                                     int64_t cluster_size);
// The bytes of one cluster of an image.
std::string ReadCluster(const std::string& image, int64_t cluster, int64_t cluster_size);
// Writes a file whose every 4 KiB block starts with the marker; the rest of each block is
// filled with a byte that is not zero.
void WriteMarkedFile(const std::string& path, std::string_view marker, int64_t bytes);
// Writes the content followed by copies of the marker up to the end of its last cluster, makes
// it durable and cuts the file back to the content: the marker stays in the cluster's slack.
// The path may name an NTFS stream ("file:name") on a streams_interface=windows mount.
void PlantTip(const std::string& path, const std::string& content, const std::string& marker,
              int64_t cluster_size = 4096);
// Bytes 1 to 255 from a fixed seed: content that is never mistaken for zeros or a marker.
std::string RandomContent(size_t size, unsigned seed);
// Text of a fresh random marker, unique to the run ("<prefix>-<32 hex digits>-").
std::string NewMarker(std::string_view prefix);

}  // namespace tmnv::testing

// Skips the test when the machine cannot make loop volumes of the kind, but fails it under CI.
#define TMNV_REQUIRE_LOOP_VOLUME(kind)                                    \
  do {                                                                    \
    if (auto tmnv_why = ::tmnv::testing::LoopVolume::Unavailable(kind)) { \
      if (::tmnv::testing::InCi()) FAIL() << *tmnv_why;                   \
      GTEST_SKIP() << *tmnv_why;                                          \
    }                                                                     \
  } while (false)

// Skips a test whose TRIM must reach the image when this machine's loop devices cannot pass
// discards on to it, but fails it under CI.
#define TMNV_REQUIRE_DISCARDS(volume)                              \
  do {                                                            \
    if (auto tmnv_why = (volume).DiscardsRefused()) {             \
      if (::tmnv::testing::InCi()) FAIL() << *tmnv_why;           \
      GTEST_SKIP() << *tmnv_why;                                  \
    }                                                             \
  } while (false)
