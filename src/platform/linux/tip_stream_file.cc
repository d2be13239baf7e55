#include "platform/linux/tip_stream_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/failure.h"
#include "platform/files.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/file_times.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/ntfs3g_xattrs.h"
#include "platform/linux/ntfs_volume.h"
#include "platform/linux/path_map.h"
#include "platform/linux/stream_allocation.h"

namespace tmnv::platform::linux_impl {
namespace {

// The kernel tells a lease holder of a later opener with SIGIO, whose default action ends the
// process. The stream does not answer the break (it is closed when its work is done, and the
// kernel breaks the lease itself after lease-break-time), so the signal is not wanted.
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

Failure Win32Failure(uint32_t code, const std::string& shown) {
  return FailureFromWin32(code, Win32ErrorText(code) + " (open, " + shown + ")");
}

}  // namespace

LinuxStreamFile::LinuxStreamFile(UniqueFd fd, std::string path, std::string base_path,
                                 std::string ntfs_name, bool write_through)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      base_path_(std::move(base_path)),
      ntfs_name_(std::move(ntfs_name)),
      named_stream_(!ntfs_name_.empty()),
      write_through_(write_through) {}

LinuxStreamFile::~LinuxStreamFile() {
  try {
    Close();
  } catch (...) {
    // The stream is closed all the same; Close() is where a caller hears of the failure.
  }
}

int64_t LinuxStreamFile::Length() {
  struct stat st {};
  if (!Stat(Fd("length"), st)) ThrowLastError(errno, "length", path_);
  return st.st_size;
}

void LinuxStreamFile::SetLength(int64_t length) {
  Changed();
  while (::ftruncate(Fd("set length"), length) != 0) {
    if (errno != EINTR) ThrowLastError(errno, "set length", path_);
  }
}

void LinuxStreamFile::SetAttributes(uint32_t attributes) {
  const int fd = Fd("set attributes");
  attributes_.reset();
  if (WriteNtfsAttributesOfHeld(fd, attributes)) return;
  if (errno != EOPNOTSUPP && errno != ENODATA) ThrowLastError(errno, "set attributes", path_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowLastError(errno, "set attributes", path_);
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = ModeForAttributes(mode, attributes);
  if (wanted != mode && ::fchmod(fd, wanted) != 0) ThrowLastError(errno, "set attributes", path_);
}

void LinuxStreamFile::WriteAt(int64_t offset, std::span<const uint8_t> bytes) {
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

void LinuxStreamFile::FlushToDisk() {
  // A write-through file's writes were durable when they returned; flushing again would
  // cost a second flush of the device for nothing.
  if (write_through_) {
    Fd("flush");
    return;
  }
  if (::fsync(Fd("flush")) != 0) ThrowLastError(errno, "flush", path_);
}

void LinuxStreamFile::Close() {
  if (!fd_) return;
  const int fd = fd_.release();
  // The times go back before the descriptor does; a failure leaves the new times, which
  // changes nothing of the content.
  if (keep_times_ && changed_) {
    // A named stream's times are the file's: they are set on the file held with it.
    if (named_stream_) {
      SetHeldFileTimes(kept_times_);
    } else {
      ::futimens(fd, kept_times_);
    }
  }
  const int closed = ::close(fd);
  const int err = errno;
  base_fd_.reset();
  hold_.reset();
  if (closed != 0 && err != EINTR) ThrowLastError(err, "close", path_);
}

uint32_t LinuxStreamFile::KeepFileTimes() {
  struct stat st {};
  if (!fd_) return win32::kInvalidHandle;
  if (!StatFile(st)) return Win32CodeForErrno(errno);
  kept_times_[0] = st.st_atim;
  kept_times_[1] = st.st_mtim;
  keep_times_ = true;
  return 0;
}

bool LinuxStreamFile::QueryStandardInfo(StreamStandardInfo& out, uint32_t& error) {
  struct stat st {};
  if (!fd_ || !Stat(fd_.get(), st)) return Fail(error);
  int64_t allocated = 0;
  bool from_blocks = false;
  if (!AllocatedBytes(fd_.get(), st, allocated, from_blocks)) return Fail(error);
  // A named stream's descriptor reports one link of its own: the file's links are those of
  // its entry. The main stream's descriptor is the file's own.
  struct stat entry = st;
  if (named_stream_ && !StatFile(entry)) return Fail(error);
  if (from_blocks && KeptInFileRecord(fd_.get(), st, allocated, entry, ntfs_name_)) allocated = 0;
  out.allocation_size = allocated;
  out.number_of_links = LinksWithoutShortNameOfHeld(FileFd(), FileName(), entry.st_nlink);
  out.delete_pending = st.st_nlink == 0;
  return true;
}

bool LinuxStreamFile::QueryAttributes(uint32_t& attributes, uint32_t& error) {
  if (attributes_) {
    attributes = *attributes_;
    return true;
  }
  // The file held with the stream, whatever its path leads to by now.
  struct stat st {};
  if (!StatFile(st)) return Fail(error);
  attributes = 0;
  if (const std::optional<uint32_t> ntfs = ReadNtfsAttributesOfHeld(FileFd())) {
    attributes = *ntfs;
  } else if (errno != ENODATA && errno != EOPNOTSUPP) {
    return Fail(error);
  } else if ((st.st_mode & 0222) == 0) {
    attributes = attr::kReadOnly;
  }
  if (S_ISDIR(st.st_mode)) attributes = (attributes & ~attr::kNormal) | attr::kDirectory;
  if (attributes == 0) attributes = attr::kNormal;
  attributes_ = attributes;
  return true;
}

bool LinuxStreamFile::QueryAllocationUnit(AllocationUnit& out, uint32_t& error) {
  struct stat st {};
  if (!fd_ || !Stat(fd_.get(), st)) return Fail(error);
  const std::optional<uint32_t> unit = VolumeAllocationUnit(fd_.get(), st.st_dev);
  if (!unit) return Fail(error);
  if (*unit % 512 == 0) {
    out = {*unit / 512, 512};
  } else {
    out = {*unit, 1};
  }
  return true;
}

bool LinuxStreamFile::QueryIdentity(FileIdentityInfo& out, uint32_t& error) {
  struct stat st {};
  if (!fd_ || !Stat(fd_.get(), st)) return Fail(error);
  // A named stream's descriptor reports the inode number of its file.
  // The file's record also holds its creation time, as ntfs-3g has it: the times asked next
  // take it from there.
  if (const std::optional<FileIdentityInfo> ntfs =
          NtfsFileIdentity(st.st_dev, static_cast<uint64_t>(st.st_ino), &record_creation_)) {
    out = *ntfs;
    return true;
  }
  struct statfs fs {};
  if (::fstatfs(fd_.get(), &fs) != 0) return Fail(error);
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

bool LinuxStreamFile::QueryEntryIdentity(EntryIdentity& out, uint32_t& error) {
  struct stat st {};
  if (!fd_ || !Stat(fd_.get(), st)) return Fail(error);
  out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool LinuxStreamFile::QueryTimes(FileTimes& out, uint32_t& error) {
  struct stat st {};
  if (!fd_ || !StatFile(st)) return Fail(error);
  out.last_write = TicksOf(st.st_mtim);
  out.last_access = TicksOf(st.st_atim);
  out.creation = record_creation_ ? *record_creation_ : CreationTicks();
  return true;
}

bool LinuxStreamFile::SetTimes(const FileTimes& times, uint32_t& error) {
  if (!fd_) return Fail(error);
  struct timespec both[2] = {TimespecOf(times.last_access), TimespecOf(times.last_write)};
  const bool set = named_stream_ ? SetHeldFileTimes(both) : ::futimens(fd_.get(), both) == 0;
  stat_.reset();
  record_creation_.reset();
  if (!set) return Fail(error);
  // Only ntfs-3g lets the creation time be set; elsewhere it stays as the file system keeps it.
  if (times.creation != 0 && CreationTicks() != times.creation &&
      !WriteNtfsCreationTimeOfHeld(FileFd(), times.creation) && errno != EOPNOTSUPP &&
      errno != ENODATA) {
    return Fail(error);
  }
  return true;
}

bool LinuxStreamFile::LiesOnVolumeOf(const std::string& root) {
  struct stat own {};
  struct stat volume {};
  try {
    return fd_ && Stat(fd_.get(), own) && ::stat(LinuxPath(root).c_str(), &volume) == 0 &&
           own.st_dev == volume.st_dev;
  } catch (const Failure&) {
    return false;  // a root no drive maps
  }
}

// fstat of the descriptor, read once and answered from memory while nothing done through
// this stream changed the file. Others cannot write it meanwhile: the stream is held alone.
bool LinuxStreamFile::Stat(int fd, struct stat& st) {
  if (!stat_) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    stat_ = now;
  }
  st = *stat_;
  return true;
}

bool LinuxStreamFile::StatFile(struct stat& st) {
  if (!named_stream_) return fd_ && Stat(fd_.get(), st);
  if (!base_fd_) {
    errno = EBADF;
    return false;
  }
  return ::fstat(base_fd_.get(), &st) == 0;
}

int LinuxStreamFile::FileFd() const { return base_fd_ ? base_fd_.get() : fd_.get(); }

std::string_view LinuxStreamFile::FileName() const {
  const size_t slash = base_path_.find_last_of('/');
  return std::string_view(base_path_).substr(slash == std::string::npos ? 0 : slash + 1);
}

bool LinuxStreamFile::SetHeldFileTimes(const struct timespec (&times)[2]) {
  if (!base_fd_) {
    errno = EBADF;
    return false;
  }
  // The held file's /proc/self/fd link, followed, is the file itself whatever its path leads
  // to by now (an O_PATH descriptor takes no futimens).
  const std::string self = "/proc/self/fd/" + std::to_string(base_fd_.get());
  return ::utimensat(AT_FDCWD, self.c_str(), times, 0) == 0;
}

void LinuxStreamFile::Changed() {
  changed_ = true;
  stat_.reset();
  attributes_.reset();
}

int LinuxStreamFile::Fd(std::string_view operation) const {
  if (!fd_) {
    throw FailureFromWin32(win32::kInvalidHandle, "The handle is invalid. (" +
                                                      std::string(operation) + ", " + path_ + ")");
  }
  return fd_.get();
}

bool LinuxStreamFile::Fail(uint32_t& error) {
  error = errno == 0 ? win32::kGenFailure : Win32CodeForErrno(errno);
  return false;
}

// The file's creation time: ntfs-3g's, else the birth time where the kernel reports one,
// else 0.
int64_t LinuxStreamFile::CreationTicks() const {
  if (!fd_) return 0;
  if (const std::optional<int64_t> ntfs = ReadNtfsCreationTimeOfHeld(FileFd())) return *ntfs;
  struct statx sx {};
  if (::statx(FileFd(), "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME) != 0) {
    return TicksOf(
        {static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)});
  }
  return 0;
}

std::unique_ptr<LinuxStreamFile> OpenLeasedStream(const std::string& linux_path,
                                                  const std::string& shown,
                                                  const std::string& base_path,
                                                  const std::string& ntfs_name,
                                                  uint32_t attributes) {
  IgnoreLeaseBreakSignal();
  // A named stream and its file are opened from one held folder, the file's own (the root
  // folder itself for a stream of the root: "/mnt/c/:name"), and the file must be the one
  // whose stream was opened: a folder on the path swapped for a link later leads neither
  // anywhere else.
  UniqueFd folder;
  std::string name = linux_path;
  std::string file_name;
  if (!ntfs_name.empty()) {
    const bool of_folder = linux_path == base_path + "/:" + ntfs_name;
    const size_t slash = base_path.find_last_of('/');
    const std::string folder_path =
        of_folder ? base_path : slash == 0 ? "/" : base_path.substr(0, slash);
    file_name = of_folder ? "." : base_path.substr(slash + 1);
    name = of_folder ? ":" + ntfs_name : file_name + ":" + ntfs_name;
    if (slash == std::string::npos || file_name.empty()) {
      ThrowLastError(EINVAL, "open", shown, linux_path);
    }
    folder = UniqueFd(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) ThrowLastError(errno, "open", shown, linux_path);
  }
  const int at = folder ? folder.get() : AT_FDCWD;
  UniqueFd opened(
      ::openat(at, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!opened) {
    // Another process's lease (another run wiping this stream) refuses a non-blocking open:
    // the stream is in use, as a share mode would have it on Windows.
    if (errno == EWOULDBLOCK) {
      throw Win32Failure(win32::kSharingViolation, shown);
    }
    ThrowLastError(errno, "open", shown, linux_path);
  }
  const int fd = opened.get();
  auto stream = std::make_unique<LinuxStreamFile>(std::move(opened), shown, base_path, ntfs_name);
  // The kernel grants a lease on a regular file only; whatever else was opened fails the
  // check below.
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 && (errno == EAGAIN || errno == EBUSY)) {
    throw Win32Failure(win32::kSharingViolation, shown);
  }
  // A file system without leases (EINVAL, ENOLCK) leaves the stream unguarded against other
  // openers, as Linux offers nothing stronger that every opener must respect.
  // Read once the stream is held: the stream answers from it until it changes the file.
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowLastError(errno, "open", shown, linux_path);
  if (!S_ISREG(st.st_mode)) throw Win32Failure(win32::kCantAccessFile, shown);
  if (folder) {
    // O_PATH opens no file for reading or writing: it breaks no lease and reads nothing. A
    // named stream's descriptor reports its file's device and inode number.
    UniqueFd file(::openat(folder.get(), file_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) ThrowLastError(errno, "open", shown, linux_path);
    struct stat own {};
    if (::fstat(file.get(), &own) != 0) ThrowLastError(errno, "open", shown, linux_path);
    if (own.st_dev != st.st_dev || own.st_ino != st.st_ino) ThrowChanged("open", shown);
    stream->HoldFile(std::move(file));
  }
  stream->RememberAttributes(attributes);
  stream->RememberStat(st);
  return stream;
}

}  // namespace tmnv::platform::linux_impl
