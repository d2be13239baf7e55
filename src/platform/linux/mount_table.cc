#include "platform/linux/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

// Undoes the octal escapes (\040 for a blank) of /proc/self/mountinfo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mount table, read again only after it changed: the kernel marks an open
// /proc/self/mountinfo with a priority event whenever something is mounted or unmounted.
// The generation counts the readings, so that what was learnt of a mount is forgotten with
// the table it came from.
//
// The event belongs to the open file description and is cleared by whoever polls it first.
// A child made by fork shares the parent's description: were it to poll, the parent would
// never see the change and would keep an old table. So each process watches through a
// description it opened itself. Asking the process id costs about as much as the poll (both
// near 2 us on the machine this was measured on), against 40-100 us for reading the table
// again at every check, which would also miss a mount replaced by one that lists the same.
struct MountTable {
  std::mutex mutex;
  UniqueFd watch;
  pid_t watcher = 0;  // the process that opened `watch`
  bool read = false;
  uint64_t generation = 0;
  std::vector<Mount> mounts;

  // Called with the mutex held.
  void Refresh() {
    if (const pid_t self = ::getpid(); watcher != self) {
      watch.reset();  // a child's copy; the parent's description stays open in the parent
      read = false;
      watcher = self;
    }
    if (!watch) watch.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (read && watch) {
      struct pollfd event {
        watch.get(), POLLPRI, 0
      };
      if (::poll(&event, 1, 0) >= 0 && (event.revents & (POLLPRI | POLLERR)) == 0) return;
    }
    // Watched from before the reading, so a change during it is seen at the next call.
    std::ifstream in("/proc/self/mountinfo");
    mounts = ParseMountInfo(in);
    read = watch.valid();
    ++generation;
  }
};

MountTable& Mounts() {
  static MountTable table;
  return table;
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::istream& in) {
  std::vector<Mount> mounts;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, major_minor, root, mount_point, field;
    fields >> id >> parent >> major_minor >> root >> mount_point;
    // Optional fields run up to the lone "-".
    while (fields >> field && field != "-") {
    }
    Mount mount;
    fields >> mount.fs_type >> mount.source >> mount.options;
    mount.mount_point = Unescape(mount_point);
    mount.root = Unescape(root);
    mount.source = Unescape(mount.source);
    const size_t colon = major_minor.find(':');
    if (colon == std::string::npos) continue;
    mount.device = makedev(std::strtoul(major_minor.c_str(), nullptr, 10),
                           std::strtoul(major_minor.c_str() + colon + 1, nullptr, 10));
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::vector<Mount> ReadMounts() {
  MountTable& table = Mounts();
  std::lock_guard lock(table.mutex);
  table.Refresh();
  return table.mounts;
}

uint64_t MountTableGeneration() {
  MountTable& table = Mounts();
  std::lock_guard lock(table.mutex);
  table.Refresh();
  return table.generation;
}

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

bool IsMountPointFolder(const std::string& folder) {
  const std::optional<std::string> real = RealPath(folder);
  if (!real) return false;
  for (const Mount& mount : ReadMounts()) {
    if (mount.mount_point == *real) return true;
  }
  return false;
}

std::optional<Mount> MountAt(const std::string& folder) {
  const std::optional<std::string> real = RealPath(folder);
  if (!real) return std::nullopt;
  // The table lists a mount after the one it was mounted over.
  std::optional<Mount> top;
  for (Mount& mount : ReadMounts()) {
    if (mount.mount_point == *real) top = std::move(mount);
  }
  return top;
}

std::optional<Mount> MountOf(const std::string& linux_path) {
  struct stat st {};
  const std::optional<std::string> real = RealPath(linux_path);
  if (!real || ::stat(real->c_str(), &st) != 0) return std::nullopt;
  std::optional<Mount> best;
  for (Mount& mount : ReadMounts()) {
    if (mount.device != st.st_dev) continue;
    const std::string& point = mount.mount_point;
    const bool above = point == "/" || *real == point ||
                       (real->compare(0, point.size(), point) == 0 && (*real)[point.size()] == '/');
    if (above && (!best || point.size() >= best->mount_point.size())) best = std::move(mount);
  }
  return best;
}

std::optional<bool> HasNtfsBootSector(const std::string& source, int& error) {
  const UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = errno;
    return std::nullopt;
  }
  char sector[512];
  const ssize_t got = ::pread(fd.get(), sector, sizeof sector, 0);
  if (got != static_cast<ssize_t>(sizeof sector)) {
    error = got < 0 ? errno : EIO;
    return std::nullopt;
  }
  return std::memcmp(sector + 3, "NTFS    ", 8) == 0;
}

std::optional<std::string> WindowsFileSystemName(const Mount& mount, int& error) {
  const std::string& type = mount.fs_type;
  if (type == "ntfs" || type == "ntfs3") return "NTFS";
  // ntfs-3g shows only as a FUSE mount; the boot sector tells what it serves. Without it an
  // NTFS volume would pass for another file system, whose erasure leaves its cluster tips and
  // free file records alone.
  if (type == "fuseblk" || type == "fuse") {
    const std::optional<bool> ntfs = HasNtfsBootSector(mount.source, error);
    if (!ntfs) return std::nullopt;
    if (*ntfs) return "NTFS";
  }
  if (type == "vfat") return "FAT32";
  if (type == "exfat") return "exFAT";
  return type;
}

}  // namespace tmnv::platform::linux_impl
