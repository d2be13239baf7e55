#include "platform/tip_streams.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/failure.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/ntfs_volume.h"
#include "platform/linux/path_map.h"

// Streams on Linux. NTFS mounted through ntfs-3g with streams_interface=windows shows a named
// stream as "file:name" and lists a file's streams in the extended attribute
// "ntfs.streams.list"; everywhere else a file has its main stream only. Without that option
// ntfs-3g shows the named streams as extended attributes ("user.name") that cannot be opened
// as streams: a file that has any cannot be handled, and its stream list fails.
//
// Windows' "shared with nobody" is a write lease here: the kernel grants it only while no other
// descriptor has the file open, and holds back later openers until the stream is closed.
// Windows' per-handle freeze of the file times does not exist on Linux: the times are read
// when they are to be kept and set back when the stream is closed, if anything was changed.
namespace tmnv::platform::linux_impl {
namespace {

constexpr char kStreamList[] = "ntfs.streams.list";
// ntfs-3g's creation time of a file: the NTFS time, 8 bytes little-endian.
constexpr char kNtfsCreationTime[] = "system.ntfs_crtime";
constexpr uint32_t kHandleEof = 38;
// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

int64_t TicksOf(const struct timespec& time) {
  return kUnixEpochTicks + static_cast<int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100;
}

// 0 leaves the time as it is.
struct timespec TimespecOf(int64_t ticks) {
  struct timespec time {};
  if (ticks == 0) {
    time.tv_nsec = UTIME_OMIT;
    return time;
  }
  int64_t seconds = (ticks - kUnixEpochTicks) / 10000000;
  int64_t rest = (ticks - kUnixEpochTicks) % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(rest * 100);
  return time;
}

constexpr char kNtfsAttributes[] = "system.ntfs_attrib_be";
constexpr char kNtfsShortName[] = "system.ntfs_dos_name";

// True when the entry lies on an ntfs-3g mount: a FUSE mount that shows the NTFS attributes.
// (The kernel's ntfs3 shows them too, but keeps real extended attributes under "user.".)
bool OnNtfs3g(const std::string& linux_path) {
  constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
  struct statfs fs {};
  uint8_t attributes[4];
  return ::statfs(linux_path.c_str(), &fs) == 0 && fs.f_type == kFuseMagic &&
         ::lgetxattr(linux_path.c_str(), kNtfsAttributes, attributes, sizeof attributes) >= 0;
}

// True when a file on an ntfs-3g mount without the Windows stream interface has named streams
// or may have them: they show as extended attributes outside the system namespaces
// ("user.name"; bare names with streams_interface=openxattr), or not at all when the mount
// offers no user attributes (streams_interface=none).
bool HasUnreachableStreams(const std::string& linux_path) {
  if (!OnNtfs3g(linux_path)) return false;
  std::vector<char> names(1024);
  ssize_t n = 0;
  for (;;) {
    n = ::llistxattr(linux_path.c_str(), names.data(), names.size());
    if (n >= 0) break;
    if (errno != ERANGE) return true;
    const ssize_t size = ::llistxattr(linux_path.c_str(), nullptr, 0);
    if (size < 0) return true;
    names.resize(static_cast<size_t>(size) + 1);
  }
  for (size_t begin = 0; begin < static_cast<size_t>(n);) {
    const std::string_view name(names.data() + begin);
    begin += name.size() + 1;
    if (name.empty()) continue;
    if (name.rfind("system.", 0) != 0 && name.rfind("security.", 0) != 0 &&
        name.rfind("trusted.", 0) != 0) {
      return true;
    }
  }
  char probe = 0;
  return ::lgetxattr(linux_path.c_str(), "user.tmnv", &probe, sizeof probe) < 0 &&
         errno == EOPNOTSUPP;
}

// The number of links of an entry as Windows counts them. ntfs-3g counts a short (8.3) name
// kept beside the long one as a link of its own; Windows does not. A long name that is itself
// the short name is one name, counted once.
uint32_t LinksWithoutShortName(const std::string& linux_path, nlink_t links) {
  if (links < 2) return static_cast<uint32_t>(links);
  char short_name[64];
  const ssize_t n = ::lgetxattr(linux_path.c_str(), kNtfsShortName, short_name, sizeof short_name);
  if (n <= 0) return static_cast<uint32_t>(links);
  std::string_view name(short_name, static_cast<size_t>(n));
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  const size_t slash = linux_path.find_last_of('/');
  const std::string_view own =
      std::string_view(linux_path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || EqualsIgnoreCaseAscii(name, own)) return static_cast<uint32_t>(links);
  return static_cast<uint32_t>(links - 1);
}

// The ntfs-3g name of a listed stream: ":name:$DATA" -> "name"; the main stream -> "".
std::string NtfsStreamName(std::string_view listed) {
  if (!listed.empty() && listed.front() == ':') listed.remove_prefix(1);
  constexpr std::string_view kData = ":$DATA";
  if (listed.size() >= kData.size() &&
      EqualsIgnoreCaseAscii(listed.substr(listed.size() - kData.size()), kData)) {
    listed.remove_suffix(kData.size());
  }
  return std::string(listed);
}

// The kernel tells a lease holder of a later opener with SIGIO, whose default action ends the
// process. The break is answered by closing the stream, so the signal itself is not wanted.
void IgnoreLeaseBreakSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGIO, &ignore, nullptr);
    }
  });
}

// What a mounted volume answers alike for every file: its allocation unit, and that it cannot
// tell a file's extents. Known per device while the mount table stays as it is.
class VolumeFacts {
 public:
  std::optional<uint32_t> Unit(dev_t device) {
    std::lock_guard lock(mutex_);
    const Facts& facts = Of(device);
    return facts.unit;
  }
  void SetUnit(dev_t device, uint32_t unit) {
    std::lock_guard lock(mutex_);
    Of(device).unit = unit;
  }
  bool NoExtents(dev_t device) {
    std::lock_guard lock(mutex_);
    return Of(device).no_extents;
  }
  void SetNoExtents(dev_t device) {
    std::lock_guard lock(mutex_);
    Of(device).no_extents = true;
  }

 private:
  struct Facts {
    std::optional<uint32_t> unit;
    bool no_extents = false;
  };
  Facts& Of(dev_t device) {
    const uint64_t now = MountTableGeneration();
    if (now != generation_) {
      facts_.clear();
      generation_ = now;
    }
    return facts_[device];
  }
  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::map<dev_t, Facts> facts_;
};

VolumeFacts& KnownVolumes() {
  static VolumeFacts facts;
  return facts;
}

// The bytes the file system has allocated to an open file: the sum of its extents, written,
// unwritten or delayed. st_blocks would count the block of extended attributes too and make
// a file look preallocated; it is the answer only where extents cannot be asked (FUSE).
bool AllocatedBytes(int fd, const struct stat& st, int64_t& out, bool& from_blocks) {
  from_blocks = false;
  if (KnownVolumes().NoExtents(st.st_dev)) {
    out = static_cast<int64_t>(st.st_blocks) * 512;
    from_blocks = true;
    return true;
  }
  std::vector<uint8_t> buffer(sizeof(struct fiemap) + 64 * sizeof(struct fiemap_extent));
  auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
  int64_t total = 0;
  uint64_t start = 0;
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_extent_count = 64;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL) {
        // The file system has no such request; an invalid one may be this file's alone.
        if (errno != EINVAL) KnownVolumes().SetNoExtents(st.st_dev);
        out = static_cast<int64_t>(st.st_blocks) * 512;
        from_blocks = true;
        return true;
      }
      return false;
    }
    if (map->fm_mapped_extents == 0) break;
    bool last = false;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      total += static_cast<int64_t>(extent.fe_length);
      start = extent.fe_logical + extent.fe_length;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
    }
    if (last || map->fm_mapped_extents < 64) break;
  }
  out = total;
  return true;
}

class LinuxStreamFile : public TipStream {
 public:
  LinuxStreamFile(int fd, std::string path, std::string base_path, std::string ntfs_name,
                  bool write_through = false)
      : fd_(fd),
        path_(std::move(path)),
        base_path_(std::move(base_path)),
        ntfs_name_(std::move(ntfs_name)),
        named_stream_(!ntfs_name_.empty()),
        write_through_(write_through) {}
  ~LinuxStreamFile() override {
    try {
      Close();
    } catch (...) {
      // The stream is closed all the same; Close() is where a caller hears of the failure.
    }
  }

  // The file's attributes as the opener read them; they answer until something done through
  // this stream makes them stale.
  void RememberAttributes(uint32_t attributes) { attributes_ = attributes; }
  // The descriptor's fstat as the opener read it, held alike.
  void RememberStat(const struct stat& st) { stat_ = st; }
  // Something that lives as long as the descriptor: released when the stream closes.
  void KeepWhileOpen(std::shared_ptr<void> hold) { hold_ = std::move(hold); }

  int64_t Length() override {
    struct stat st {};
    if (!Stat(Fd("length"), st)) ThrowLastError(errno, "length", path_);
    return st.st_size;
  }

  void SetLength(int64_t length) override {
    Changed();
    while (::ftruncate(Fd("set length"), length) != 0) {
      if (errno != EINTR) ThrowLastError(errno, "set length", path_);
    }
  }

  void WriteAt(int64_t offset, std::span<const uint8_t> bytes) override {
    Changed();
    const int fd = Fd("write");
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowLastError(errno, "write", path_);
      }
      if (n == 0) ThrowLastError(EIO, "write", path_);
      bytes = bytes.subspan(static_cast<size_t>(n));
      offset += n;
    }
  }

  void FlushToDisk() override {
    // A write-through file's writes were durable when they returned; flushing again would
    // cost a second flush of the device for nothing.
    if (write_through_) {
      Fd("flush");
      return;
    }
    if (::fsync(Fd("flush")) != 0) ThrowLastError(errno, "flush", path_);
  }

  void Close() override {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    // The times go back before the descriptor does; a failure leaves the new times, which
    // changes nothing of the content.
    if (keep_times_ && changed_) {
      // A named stream's times are the file's: they are set through the file's entry.
      if (named_stream_) {
        ::utimensat(AT_FDCWD, base_path_.c_str(), kept_times_, AT_SYMLINK_NOFOLLOW);
      } else {
        ::futimens(fd, kept_times_);
      }
    }
    const int closed = ::close(fd);
    const int err = errno;
    hold_.reset();
    if (closed != 0 && err != EINTR) ThrowLastError(err, "close", path_);
  }

  uint32_t KeepFileTimes() override {
    struct stat st {};
    if (fd_ < 0) return 6;  // ERROR_INVALID_HANDLE
    const bool read = named_stream_ ? ::lstat(base_path_.c_str(), &st) == 0 : Stat(fd_, st);
    if (!read) return Win32CodeForErrno(errno);
    kept_times_[0] = st.st_atim;
    kept_times_[1] = st.st_mtim;
    keep_times_ = true;
    return 0;
  }

  // True when the allocation is the length rounded up to whole clusters of the volume.
  bool EndsWithLastCluster(const struct stat& st, int64_t allocated) {
    AllocationUnit unit;
    uint32_t error = 0;
    if (!QueryAllocationUnit(unit, error)) return false;
    const auto cluster = static_cast<int64_t>(uint64_t{unit.sectors_per_allocation_unit} *
                                              uint64_t{unit.bytes_per_sector});
    return cluster > 0 && allocated == (st.st_size + cluster - 1) / cluster * cluster;
  }

  bool QueryStandardInfo(StreamStandardInfo& out, uint32_t& error) override {
    struct stat st {};
    if (fd_ < 0 || !Stat(fd_, st)) return Fail(error);
    int64_t allocated = 0;
    bool from_blocks = false;
    if (!AllocatedBytes(fd_, st, allocated, from_blocks)) return Fail(error);
    // A named stream's descriptor reports one link of its own: the file's links are those of
    // its entry. The main stream's descriptor is the file's own.
    struct stat entry = st;
    if (named_stream_ && ::lstat(base_path_.c_str(), &entry) != 0) return Fail(error);
    // ntfs-3g counts a stream kept inside its file record in st_blocks as if it had a block of
    // its own. Where clusters are smaller than a record that looks like a stream ending inside
    // its last cluster; the record tells: such a stream has no cluster, so no tip. A stream as
    // long as a record or longer cannot be inside one.
    if (from_blocks && st.st_size > 0 && allocated == (st.st_size + 511) / 512 * 512 &&
        st.st_size < NtfsRecordSize(entry.st_dev).value_or(0) &&
        EndsWithLastCluster(st, allocated) &&
        ResidenceOnNtfs3g(entry.st_dev, static_cast<uint64_t>(entry.st_ino), ntfs_name_) ==
            StreamResidence::kResident) {
      allocated = 0;
    }
    out.allocation_size = allocated;
    out.number_of_links = LinksWithoutShortName(base_path_, entry.st_nlink);
    out.delete_pending = st.st_nlink == 0;
    return true;
  }

  bool QueryAttributes(uint32_t& attributes, uint32_t& error) override {
    if (attributes_) {
      attributes = *attributes_;
      return true;
    }
    try {
      attributes = LinuxFileSystem()->GetAttributes(base_path_);
      attributes_ = attributes;
      return true;
    } catch (const Failure& failure) {
      error = failure.Win32Code() != 0 ? failure.Win32Code() : win32::kGenFailure;
      return false;
    }
  }

  bool QueryAllocationUnit(AllocationUnit& out, uint32_t& error) override {
    struct stat st {};
    if (fd_ < 0 || !Stat(fd_, st)) return Fail(error);
    std::optional<uint32_t> known = KnownVolumes().Unit(st.st_dev);
    if (!known) {
      struct statfs fs {};
      if (::fstatfs(fd_, &fs) != 0) return Fail(error);
      known = static_cast<uint32_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
      KnownVolumes().SetUnit(st.st_dev, *known);
    }
    const uint32_t unit = *known;
    if (unit % 512 == 0) {
      out = {unit / 512, 512};
    } else {
      out = {unit, 1};
    }
    return true;
  }

  bool QueryIdentity(FileIdentityInfo& out, uint32_t& error) override {
    struct stat st {};
    if (fd_ < 0 || !Stat(fd_, st)) return Fail(error);
    // A named stream's descriptor reports the inode number of its file.
    // The file's record also holds its creation time, as ntfs-3g has it: the times asked next
    // take it from there.
    if (const std::optional<FileIdentityInfo> ntfs =
            NtfsFileIdentity(st.st_dev, static_cast<uint64_t>(st.st_ino), &record_creation_)) {
      out = *ntfs;
      return true;
    }
    struct statfs fs {};
    if (::fstatfs(fd_, &fs) != 0) return Fail(error);
    // Elsewhere the file system's id, which ext4 derives from its UUID (the two halves of the
    // UUID XORed), folded to 32 bits; where there is none (FUSE), the device number.
    uint32_t fsid[2];
    static_assert(sizeof fsid == sizeof fs.f_fsid);
    std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
    out.volume_serial_number =
        fsid[0] != 0 || fsid[1] != 0 ? fsid[0] ^ fsid[1] : static_cast<uint32_t>(st.st_dev);
    out.file_index = static_cast<uint64_t>(st.st_ino);
    return true;
  }

  bool QueryTimes(FileTimes& out, uint32_t& error) override {
    struct stat st {};
    if (fd_ < 0) return Fail(error);
    const bool read = named_stream_ ? ::lstat(base_path_.c_str(), &st) == 0 : Stat(fd_, st);
    if (!read) return Fail(error);
    out.last_write = TicksOf(st.st_mtim);
    out.last_access = TicksOf(st.st_atim);
    out.creation = record_creation_ ? *record_creation_ : CreationTicks();
    return true;
  }

  bool SetTimes(const FileTimes& times, uint32_t& error) override {
    if (fd_ < 0) return Fail(error);
    struct timespec both[2] = {TimespecOf(times.last_access), TimespecOf(times.last_write)};
    const int result = named_stream_
                           ? ::utimensat(AT_FDCWD, base_path_.c_str(), both, AT_SYMLINK_NOFOLLOW)
                           : ::futimens(fd_, both);
    stat_.reset();
    record_creation_.reset();
    if (result != 0) return Fail(error);
    // Only ntfs-3g lets the creation time be set; elsewhere it stays as the file system keeps it.
    if (times.creation != 0 && CreationTicks() != times.creation) {
      const uint64_t ntfs = static_cast<uint64_t>(times.creation);
      uint8_t bytes[8];
      for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(ntfs >> (8 * i));
      if (::lsetxattr(base_path_.c_str(), kNtfsCreationTime, bytes, sizeof bytes, 0) != 0 &&
          errno != EOPNOTSUPP && errno != ENODATA) {
        return Fail(error);
      }
    }
    return true;
  }

 private:
  // fstat of the descriptor, read once and answered from memory while nothing done through
  // this stream changed the file. Others cannot write it meanwhile: the stream is held alone.
  bool Stat(int fd, struct stat& st) {
    if (!stat_) {
      struct stat now {};
      if (::fstat(fd, &now) != 0) return false;
      stat_ = now;
    }
    st = *stat_;
    return true;
  }

  void Changed() {
    changed_ = true;
    stat_.reset();
    attributes_.reset();
  }

  int Fd(std::string_view operation) const {
    if (fd_ < 0) {
      throw FailureFromWin32(
          6, "The handle is invalid. (" + std::string(operation) + ", " + path_ + ")");
    }
    return fd_;
  }

  static bool Fail(uint32_t& error) {
    error = errno == 0 ? win32::kGenFailure : Win32CodeForErrno(errno);
    return false;
  }

  // The file's creation time: ntfs-3g's, else the birth time where the kernel reports one,
  // else 0.
  int64_t CreationTicks() const {
    uint8_t bytes[8];
    if (::lgetxattr(base_path_.c_str(), kNtfsCreationTime, bytes, sizeof bytes) ==
        static_cast<ssize_t>(sizeof bytes)) {
      uint64_t ntfs = 0;
      for (size_t i = sizeof bytes; i > 0; --i) ntfs = (ntfs << 8) | bytes[i - 1];
      return static_cast<int64_t>(ntfs);
    }
    struct statx sx {};
    if (::statx(AT_FDCWD, base_path_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME) != 0) {
      return TicksOf(
          {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)});
    }
    return 0;
  }

  int fd_;
  std::string path_;       // as the caller named it, for messages
  std::string base_path_;  // the Linux path of the file the stream belongs to
  std::string ntfs_name_;  // the stream's name on ntfs-3g, "" for the main stream
  bool named_stream_;
  bool write_through_;  // opened with O_DSYNC
  bool keep_times_ = false;
  bool changed_ = false;
  std::optional<struct stat> stat_;
  std::optional<uint32_t> attributes_;
  struct timespec kept_times_[2]{};
  std::shared_ptr<void> hold_;
  // The creation time read with the identity from the file's record, until times are set.
  std::optional<int64_t> record_creation_;
};

class LinuxStreamSearch final : public StreamSearch {
 public:
  explicit LinuxStreamSearch(std::string file_path) : file_path_(std::move(file_path)) {}

  bool Next(std::string& name, uint32_t& error) override {
    if (!started_) {
      started_ = true;
      std::string linux_path;
      try {
        linux_path = LinuxPath(file_path_);
      } catch (const Failure& failure) {
        error = failure.Win32Code();
        return false;
      }
      if (!ReadNames(linux_path)) {
        const int err = errno;
        // A file that is not there (any more) has no stream at all: the search fails at once.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) {
          error = Win32CodeForErrno(err, linux_path);
          return false;
        }
        names_.clear();
        failed_ = true;
      }
      name = "::$DATA";
      return true;
    }
    if (next_ < names_.size()) {
      // A stream name that Windows could not hold is marked as a listed file name is: a
      // path or stream name holding the mark is refused, never resolved.
      name = ":" + ListedName(names_[next_++]) + ":$DATA";
      return true;
    }
    error = failed_ ? error_ : kHandleEof;
    failed_ = false;
    error_ = kHandleEof;
    return false;
  }

 private:
  // Reads the named streams now; a failure is reported after the main stream, as the next
  // entry's failure. False with errno set when it fails.
  bool ReadNames(const std::string& linux_path) {
    std::vector<char> buffer(256);
    for (;;) {
      const ssize_t n = ::lgetxattr(linux_path.c_str(), kStreamList, buffer.data(), buffer.size());
      if (n >= 0) {
        size_t begin = 0;
        for (size_t i = 0; i <= static_cast<size_t>(n); ++i) {
          if (i == static_cast<size_t>(n) || buffer[i] == '\0') {
            if (i > begin) names_.emplace_back(buffer.data() + begin, i - begin);
            begin = i + 1;
          }
        }
        return true;
      }
      // No stream interface: another file system, where a file has its main stream only, or
      // ntfs-3g without streams_interface=windows, where named streams cannot be opened.
      if (errno == ENODATA || errno == EOPNOTSUPP) {
        if (!HasUnreachableStreams(linux_path)) return true;
        errno = EOPNOTSUPP;
        break;
      }
      if (errno == ERANGE) {
        const ssize_t size = ::lgetxattr(linux_path.c_str(), kStreamList, nullptr, 0);
        if (size < 0) break;
        buffer.resize(static_cast<size_t>(size) + 1);
        continue;
      }
      break;
    }
    const int err = errno;
    error_ = Win32CodeForErrno(err);
    errno = err;
    return false;
  }

  std::string file_path_;
  bool started_ = false;
  bool failed_ = false;
  uint32_t error_ = kHandleEof;
  std::vector<std::string> names_;
  size_t next_ = 0;
};

class LinuxTipStreamsImpl final : public TipStreams {
 public:
  std::unique_ptr<TipStream> OpenExclusive(const std::string& file_path,
                                           const std::string& stream_name) override {
    const std::string shown = file_path + stream_name;
    RefuseNul(shown, "open");
    const std::string base = LinuxPath(file_path);
    const std::string ntfs_name = NtfsStreamName(stream_name);
    const std::string linux_path = ntfs_name.empty() ? base : base + ":" + ntfs_name;
    IgnoreLeaseBreakSignal();
    // Windows refuses to open a read-only file for writing; root on Linux is never refused,
    // and ntfs-3g does not enforce the attribute.
    // Read once: the caller may have read them just before, to decide whether to open at all.
    std::optional<uint32_t> attributes = TakeLastAttributes(base);
    if (!attributes) {
      attributes = LinuxFileSystem()->GetAttributes(base);
      TakeLastAttributes(base);  // this read answers this stream alone
    }
    if ((*attributes & attr::kReadOnly) != 0) ThrowLastError(EACCES, "open", shown, linux_path);
    const int fd =
        ::open(linux_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) ThrowLastError(errno, "open", shown, linux_path);
    auto stream = std::make_unique<LinuxStreamFile>(fd, shown, base, ntfs_name);
    // The kernel grants a lease on a regular file only; whatever else was opened fails the
    // check below.
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 && (errno == EAGAIN || errno == EBUSY)) {
      throw FailureFromWin32(win32::kSharingViolation,
                             Win32ErrorText(win32::kSharingViolation) + " (open, " + shown + ")");
    }
    // A file system without leases (EINVAL, ENOLCK) leaves the stream unguarded against other
    // openers, as Linux offers nothing stronger that every opener must respect.
    // Read once the stream is held: the stream answers from it until it changes the file.
    struct stat st {};
    if (::fstat(fd, &st) != 0) ThrowLastError(errno, "open", shown, linux_path);
    if (!S_ISREG(st.st_mode)) {
      throw FailureFromWin32(win32::kCantAccessFile,
                             Win32ErrorText(win32::kCantAccessFile) + " (open, " + shown + ")");
    }
    stream->RememberAttributes(*attributes);
    stream->RememberStat(st);
    return stream;
  }

  std::unique_ptr<StreamSearch> FindStreams(const std::string& file_path) override {
    return std::make_unique<LinuxStreamSearch>(file_path);
  }

  bool TryGetLinkCount(const std::string& path, uint32_t& links) override {
    std::string linux_path;
    try {
      linux_path = LinuxPath(path);
    } catch (const Failure&) {
      return false;
    }
    std::optional<uint64_t> count = TakeLastLinkCount(linux_path);
    if (!count) {
      struct stat st {};
      if (::lstat(linux_path.c_str(), &st) != 0) return false;
      count = st.st_nlink;
    }
    links = LinksWithoutShortName(linux_path, static_cast<nlink_t>(*count));
    return true;
  }

  std::string NamedStreamsUnreachable(const std::string& volume_root) override {
    std::string linux_path;
    try {
      linux_path = LinuxPath(volume_root);
    } catch (const Failure&) {
      return {};
    }
    char probe = 0;
    if (::lgetxattr(linux_path.c_str(), kStreamList, &probe, 0) >= 0 || !OnNtfs3g(linux_path)) {
      return {};
    }
    return "ntfs-3g shows named streams only when the volume is mounted with "
           "streams_interface=windows; each file that has any fails";
  }

  // Linux has no Windows installation whose folders could be asked.
  std::string KnownFolderPath(KnownFolder /*folder*/) override { return {}; }

  std::unique_ptr<StreamFile> CreateJournalFile(const std::string& path) override {
    const std::string linux_path = LinuxPath(path);
    // Others can still write or delete it: Linux has no share modes that bind every opener.
    const int fd =
        ::open(linux_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_DSYNC, 0644);
    if (fd < 0) ThrowLastError(errno, "create", path, linux_path);
    auto journal = std::make_unique<LinuxStreamFile>(fd, path, linux_path, std::string(), true);
    // While the journal is open, the streams of its volume are wiped one after another: their
    // identities are read from a table kept open until the journal closes. The journal keeps
    // the volume busy all that time anyway.
    struct stat st {};
    if (::fstat(fd, &st) == 0) journal->KeepWhileOpen(HoldMasterFileTable(st.st_dev));
    return journal;
  }
};

}  // namespace

TipStreams* LinuxTipStreams() {
  static LinuxTipStreamsImpl streams;
  return &streams;
}

}  // namespace tmnv::platform::linux_impl
