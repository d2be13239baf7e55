/*
 * Test helpers that build real file systems on loop-backed image files and inspect the raw bytes
 * of those images. Create makes a temporary folder, a sparse image and a mount folder, formats the
 * image, binds it to a LoopDevice, mounts it and may register a drive letter; the destructor
 * undoes these steps in reverse. Shell tools run through RunCommand, and Must raises with their
 * output when they fail. FreeExtents reads the allocation map (dumpe2fs on the unmounted ext4
 * image, $Bitmap through the NTFS mount), and the free functions write marker-bearing files, count
 * markers and read clusters of the image.
 */
#include "support/loop_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tmnv::testing {
namespace {

// command -v is a shell builtin that exits 0 only when the name resolves to a command.
bool HaveTool(const char* name) {
  return RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

// stderr is merged into the output, so the exception carries the tool's own message.
void Must(const std::string& command) {
  std::string output;
  if (RunCommand(command + " 2>&1", &output) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + output);
  }
}

// Single quotes make the shell take spaces and glob characters in paths literally.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// Only the exact value "true" counts; "1" or "TRUE" does not.
bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Reads standard output to its end before pclose; standard error is caught only when the command
// redirects it. Gives -1 when popen fails or the shell did not exit normally.
int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    if (output != nullptr) output->append(chunk.data(), n);
  }
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> LoopVolume::Unavailable(VolumeKind kind) {
  if (::geteuid() != 0) return "volume tests need root";
  if (::access("/dev/loop-control", F_OK) != 0) return "no loop devices on this machine";
  for (const char* tool : {"losetup", "mount", "umount"}) {
    if (!HaveTool(tool)) return std::string("tool missing: ") + tool;
  }
  if (kind == VolumeKind::kExt4 && !HaveTool("mkfs.ext4")) return "tool missing: mkfs.ext4";
  if (kind == VolumeKind::kExt4 && !HaveTool("dumpe2fs")) return "tool missing: dumpe2fs";
  if (kind == VolumeKind::kNtfs && (!HaveTool("mkntfs") || !HaveTool("ntfs-3g"))) {
    return "tool missing: mkntfs or ntfs-3g";
  }
  return std::nullopt;
}

LoopVolume::LoopVolume(Options options) : options_(options) {}

std::unique_ptr<LoopVolume> LoopVolume::Create(const Options& options) {
  // Built with new because the constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<LoopVolume> volume(new LoopVolume(options));
  volume->folder_ = std::make_unique<TempFolder>();
  volume->image_ = *volume->folder_ / "volume.img";
  volume->mount_point_ = *volume->folder_ / "mnt";
  if (::mkdir(volume->mount_point_.c_str(), 0755) != 0) {
    throw std::runtime_error("no mount folder");
  }
  {
    const int fd = ::open(volume->image_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // size_mib << 20 turns MiB into bytes (64 gives 67108864); ftruncate extends the file
    // sparsely, with no data written.
    if (fd < 0 || ::ftruncate(fd, options.size_mib << 20) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("no image");
    }
    ::close(fd);
  }
  // The plain image is formatted before it is bound, so the format tools write to the file
  // directly.
  volume->Format();
  volume->device_ = std::make_unique<::tmnv::testing::LoopDevice>(volume->image_);
  volume->Mount();
  // A drive of 0 registers nothing, and Root then names the mount point.
  if (options.drive != 0) volume->RegisterDrive();
  return volume;
}

LoopVolume::~LoopVolume() {
  // Teardown runs in reverse of Create: the drive registration, then the mount, then the loop
  // device, and last the folder that holds the image and the mount point.
  drives_.reset();
  try {
    if (mounted_) Unmount();
  } catch (...) {
    // Still detach and remove what can be removed; the folder's removal never crosses into a
    // file system that is still mounted.
  }
  // The device is let go only after the unmount attempt, since a mounted file system keeps it in
  // use.
  device_.reset();
  folder_.reset();
}

void LoopVolume::Format() {
  if (options_.kind == VolumeKind::kExt4) {
    // The defaults of mkfs.ext4, as users have them: on a small image 1 KiB blocks, 5 % of
    // them kept for root.
    Must("mkfs.ext4 -q -F " + Quote(image_));
    std::string header;
    if (RunCommand("dumpe2fs -h " + Quote(image_) + " 2>/dev/null", &header) != 0) {
      throw std::runtime_error("dumpe2fs failed");
    }
    // Parses the number after the first occurrence of the label; stoll skips the padding, so
    // "Block size:   1024" gives 1024. A missing label raises, and a label with no number after it
    // makes stoll throw.
    auto field = [&header](std::string_view label) {
      const size_t at = header.find(label);
      if (at == std::string::npos)
        throw std::runtime_error("dumpe2fs shows no " + std::string(label));
      return std::stoll(header.substr(at + label.size()));
    };
    cluster_size_ = field("Block size:");
    root_blocks_ = field("Reserved block count:");
  } else {
    // -F lets mkntfs format a plain file rather than a block device and -Q formats quickly; the
    // cluster size is taken from the options rather than read back.
    Must("mkntfs -F -Q -q -c " + std::to_string(options_.ntfs_cluster_size) + " " + Quote(image_));
    cluster_size_ = options_.ntfs_cluster_size;
  }
}

void LoopVolume::Mount() {
  // Mount and Unmount each do nothing when already in the wanted state.
  if (mounted_) return;
  if (options_.kind == VolumeKind::kExt4) {
    Must("mount " + device_->Path() + " " + Quote(mount_point_));
  } else {
    std::string command = "ntfs-3g ";
    // Read at each mount, so SetNtfsWindowsStreams takes effect at the next Mount.
    if (options_.ntfs_windows_streams) command += "-o streams_interface=windows ";
    Must(command + device_->Path() + " " + Quote(mount_point_));
  }
  // Set only after the mount command succeeds, so a failed mount leaves mounted_ false and the
  // destructor does not try to unmount.
  mounted_ = true;
}

void LoopVolume::MoveToAnotherDevice() {
  // Raises before unmounting, so an ext4 volume stays mounted.
  if (options_.kind != VolumeKind::kNtfs) throw std::runtime_error("NTFS volumes only");
  Unmount();
  // The new device is taken while the old one is still held, so that it is another one.
  auto next = std::make_unique<::tmnv::testing::LoopDevice>(image_);
  // After the swap, next holds the old device, which is released only now that the new one is
  // bound.
  device_.swap(next);
  next.reset();
  Mount();
}

void LoopVolume::Unmount() {
  if (!mounted_) return;
  ::sync();
  Must("umount " + Quote(mount_point_));
  // If umount fails, Must throws first and mounted_ stays true.
  mounted_ = false;
}

void LoopVolume::RegisterDrive() {
  // With drive 'T', a mount point of "/tmp/x/mnt" and an earlier value "U=/a", the variable
  // becomes "T=/tmp/x/mnt;U=/a": the new entry comes first.
  std::string value = std::string(1, options_.drive) + "=" + mount_point_;
  const char* previous = std::getenv("TMNV_DRIVES");
  if (previous != nullptr && *previous != '\0') value += std::string(";") + previous;
  drives_ = std::make_unique<ScopedEnv>("TMNV_DRIVES", value);
}

std::string LoopVolume::Root() const {
  if (options_.drive != 0) return std::string(1, options_.drive) + ":\\";
  return mount_point_ + "/";
}

int64_t LoopVolume::HeldBackBlocks() const {
  // With f_bfree 1000, f_bavail 900 and 50 blocks kept for root, 50 blocks are held back.
  if (options_.kind != VolumeKind::kExt4) return 0;
  struct statvfs figures {};
  if (!mounted_ || ::statvfs(mount_point_.c_str(), &figures) != 0) {
    throw std::runtime_error("the volume is not mounted");
  }
  // statvfs leaves both the blocks kept for root and the held-back clusters out of f_bavail.
  return static_cast<int64_t>(figures.f_bfree - figures.f_bavail) - root_blocks_;
}

int64_t LoopVolume::ReservedClusters() const {
  struct stat st {};
  // Finds the block device under the mount from st_dev's major:minor in /sys/dev/block, gives -1
  // when the volume is not mounted or the link does not resolve, and reads the ext4 knob of that
  // device by the name after the last slash (such as "loop3").
  if (!mounted_ || ::stat(mount_point_.c_str(), &st) != 0) return -1;
  char device[PATH_MAX];
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  if (::realpath(link.c_str(), device) == nullptr) return -1;
  const std::string name = std::string(device).substr(std::string(device).find_last_of('/') + 1);
  int64_t clusters = -1;
  std::ifstream("/sys/fs/ext4/" + name + "/reserved_clusters") >> clusters;
  return clusters;
}

std::string LoopVolume::HostPath(std::string_view relative) const {
  return mount_point_ + "/" + std::string(relative);
}

std::vector<LoopVolume::Extent> LoopVolume::FreeExtents() {
  std::vector<Extent> extents;
  if (options_.kind == VolumeKind::kExt4) {
    // The two kinds need opposite states: ext4 must be unmounted, NTFS mounted.
    if (mounted_) throw std::runtime_error("ext4 free extents are read from the unmounted image");
    std::string output;
    if (RunCommand("dumpe2fs " + Quote(image_) + " 2>/dev/null", &output) != 0) {
      throw std::runtime_error("dumpe2fs failed");
    }
    // Lines "  Free blocks: 1-5, 9, 12-20" of every block group (std::regex does not build
    // under the sanitizers with g++ 12).
    constexpr std::string_view kLabel = "Free blocks: ";
    std::istringstream in(output);
    std::string text;
    while (std::getline(in, text)) {
      const size_t start = text.find_first_not_of(" \t");
      // Lines that start at column 0 are skipped, which leaves out the header's total "Free
      // blocks:" count and keeps the indented lists of each group.
      if (start == 0 || start == std::string::npos ||
          text.compare(start, kLabel.size(), kLabel) != 0) {
        continue;
      }
      std::istringstream list(text.substr(start + kLabel.size()));
      std::string item;
      while (std::getline(list, item, ',')) {
        const size_t dash = item.find('-');
        // An item with no digits (an empty list) is passed over; "1-5" gives the run {1, 5} and
        // "9" gives {9, 1}.
        if (item.find_first_of("0123456789") == std::string::npos) continue;
        const int64_t first = std::stoll(item.substr(0, dash));
        const int64_t last = dash == std::string::npos ? first : std::stoll(item.substr(dash + 1));
        extents.push_back({first, last - first + 1});
      }
    }
    return extents;
  }
  if (!mounted_) throw std::runtime_error("NTFS free extents are read through the mount");
  // $Bitmap holds one bit per cluster, the lowest bit of each byte first; an unreadable stream
  // gives no bytes and so no runs.
  std::ifstream bitmap(HostPath("$Bitmap"), std::ios::binary);
  const std::string bits((std::istreambuf_iterator<char>(bitmap)),
                         std::istreambuf_iterator<char>());
  // 64 MiB with 4 KiB clusters gives 16384; the loop also stops at the bitmap's end, and bits past
  // the volume's last cluster are never read.
  const int64_t clusters = (options_.size_mib << 20) / ClusterSize();
  for (int64_t i = 0; i < clusters && i / 8 < static_cast<int64_t>(bits.size()); ++i) {
    // Cluster 10 is bit 2 of byte 1.
    const bool used = (static_cast<uint8_t>(bits[static_cast<size_t>(i / 8)]) >> (i % 8)) & 1;
    if (used) continue;
    // A free cluster right after the last run extends it, so free clusters 3, 4 and 5 become {3,
    // 3}.
    if (!extents.empty() && extents.back().first + extents.back().count == i) {
      ++extents.back().count;
    } else {
      extents.push_back({i, 1});
    }
  }
  return extents;
}

int64_t CountOccurrences(const std::string& path, std::string_view marker) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // The file is read in 4 MiB chunks.
  constexpr size_t kChunk = 4 << 20;
  std::string window;
  std::vector<char> chunk(kChunk);
  int64_t count = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    window.append(chunk.data(), got);
    size_t pos = 0;
    while ((pos = window.find(marker, pos)) != std::string::npos) {
      ++count;
      pos += marker.size();
    }
    // Keep a tail shorter than the marker so a marker across two chunks is seen once.
    const size_t keep = std::min(window.size(), marker.size() - 1);
    // With a 10-byte marker, 9 bytes are carried into the next chunk; they cannot hold a whole
    // marker, so none is counted twice.
    window.erase(0, window.size() - keep);
  }
  return count;
}

std::vector<int64_t> NonZeroClusters(const std::string& image,
                                     const std::vector<LoopVolume::Extent>& extents,
                                     int64_t cluster_size) {
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + image);
  std::vector<uint8_t> buffer(static_cast<size_t>(cluster_size));
  std::vector<int64_t> clusters;
  for (const LoopVolume::Extent& extent : extents) {
    for (int64_t c = extent.first; c < extent.first + extent.count; ++c) {
      const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), c * cluster_size);
      // A read at or past the image's end ends only this run, and the next run is still checked; a
      // short read is checked over the bytes it got.
      if (got <= 0) break;
      if (std::any_of(buffer.begin(), buffer.begin() + got, [](uint8_t b) { return b != 0; })) {
        clusters.push_back(c);
      }
    }
  }
  ::close(fd);
  return clusters;
}

std::string ReadCluster(const std::string& image, int64_t cluster, int64_t cluster_size) {
  std::ifstream in(image, std::ios::binary);
  // No errors are checked: bytes that cannot be read, past the end of the image or after a failed
  // seek, stay zero.
  in.seekg(cluster * cluster_size);
  std::string bytes(static_cast<size_t>(cluster_size), '\0');
  in.read(bytes.data(), cluster_size);
  return bytes;
}

void WriteMarkedFile(const std::string& path, std::string_view marker, int64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  // 0x5A fills the rest of each block, so no block is mistaken for zeros.
  std::string block(4096, '\x5A');
  for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(block.size())) {
    // A marker longer than 4096 bytes is cut to one block; the last block is written short, so
    // 10000 bytes go out as 4096, 4096 and 1808.
    std::memcpy(block.data(), marker.data(), std::min(marker.size(), block.size()));
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<int64_t>(bytes - done, block.size())));
  }
  out.flush();
  // Flushing before the check raises a failed write here instead of losing it in the destructor.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void PlantTip(const std::string& path, const std::string& content, const std::string& marker,
              int64_t cluster_size) {
  std::string bytes = content;
  // Rounds the content's size up to a whole cluster: 5000 bytes with 4096-byte clusters gives
  // 8192, while 4096 bytes or empty content leave no slack and plant no marker.
  const auto end = static_cast<size_t>((static_cast<int64_t>(content.size()) + cluster_size - 1) /
                                       cluster_size * cluster_size);
  while (bytes.size() < end) bytes += marker;
  // The last copy of the marker may be cut part way.
  bytes.resize(end);
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  // The first fsync puts the marker bytes into the cluster before the file is cut back; the second
  // makes the cut durable.
  const bool done = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::fsync(fd) == 0 && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 &&
                    ::fsync(fd) == 0;
  // The descriptor is closed even when a step failed, before the error is raised.
  if (::close(fd) != 0 || !done) throw std::runtime_error("cannot plant a tip in " + path);
}

std::string RandomContent(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  // 1 + n % 255 ranges from 1 to 255, so no byte is zero, and the same seed always gives the same
  // bytes.
  for (char& c : bytes) c = static_cast<char>(1 + gen() % 255);
  return bytes;
}

std::string NewMarker(std::string_view prefix) {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string marker(prefix);
  marker += '-';
  // With prefix "tip" the result is "tip-", then 32 hex digits from std::random_device, then "-".
  for (int i = 0; i < 32; ++i) marker += kHex[device() % 16];
  marker += '-';
  return marker;
}

}  // namespace tmnv::testing
