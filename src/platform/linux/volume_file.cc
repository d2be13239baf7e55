#include "platform/linux/volume_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "base/failure.h"
#include "platform/linux/aligned_buffer.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/ext4_reserve.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/ntfs3g_xattrs.h"

namespace tmnv::platform::linux_impl {
namespace {

// Bounce buffer for an unbuffered write whose bytes are not aligned in memory.
constexpr size_t kBounceBytes = 1 << 20;
// The Windows attribute bit of a compressed file, as ntfs-3g shows it.
constexpr uint32_t kNtfsCompressed = 0x800;

// The volumes whose file system refused to write its journal home (FUSE, file systems without
// such a journal), known until the mount table changes; "" is no volume.
class CheckpointRefusals {
 public:
  bool Refused(const std::string& volume) {
    if (volume.empty()) return false;
    std::lock_guard lock(mutex_);
    Forget();
    return refused_.count(volume) != 0;
  }
  void Remember(const std::string& volume) {
    if (volume.empty()) return;
    std::lock_guard lock(mutex_);
    Forget();
    refused_.insert(volume);
  }

 private:
  void Forget() {
    const uint64_t now = MountTableGeneration();
    if (now == generation_) return;
    refused_.clear();
    generation_ = now;
  }
  std::mutex mutex_;
  uint64_t generation_ = 0;
  std::set<std::string> refused_;
};

CheckpointRefusals& Refusals() {
  static CheckpointRefusals refusals;
  return refusals;
}

// The files this process made (O_CREAT | O_EXCL) as fill files, each known by its device, its
// inode and its birth time, so that an inode number a deleted fill file gave up and a later
// file took is not taken for it. File-level TRIM reopens a fill file by its name, which
// whoever may write the folder can by then have given to another file; only a file this
// process made is ever punched.
class MadeFillFiles {
 public:
  using Identity = std::tuple<dev_t, ino_t, int64_t, uint32_t>;

  static std::optional<Identity> Of(int fd) {
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
    const bool born = (st.stx_mask & STATX_BTIME) != 0;
    return Identity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino,
                    born ? st.stx_btime.tv_sec : 0, born ? st.stx_btime.tv_nsec : 0};
  }
  void Remember(int fd) {
    const std::optional<Identity> identity = Of(fd);
    if (!identity) return;
    std::lock_guard lock(mutex_);
    made_.insert(*identity);
  }
  bool Made(int fd) {
    const std::optional<Identity> identity = Of(fd);
    std::lock_guard lock(mutex_);
    return identity && made_.count(*identity) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<Identity> made_;
};

MadeFillFiles& FillFilesMade() {
  static MadeFillFiles made;
  return made;
}

class LinuxVolumeFile final : public VolumeFile {
 public:
  // See MakeVolumeFile.
  LinuxVolumeFile(UniqueFd fd, std::string path, bool write_through, std::string volume)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        volume_(std::move(volume)),
        write_through_(write_through) {
    if (!write_through) return;
    // Unbuffered writes go straight to the device without the page cache. Where the file
    // system does not take them, each write is synchronous instead.
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0 && ::fcntl(fd_.get(), F_SETFL, flags | O_DIRECT) == 0) {
      direct_ = true;
      direct_now_ = true;
    } else {
      sync_each_write_ = true;
    }
  }

  void Write(std::span<const uint8_t> bytes) override {
    const uint8_t* data = bytes.data();
    size_t left = bytes.size();
    bool needs_sync = false;
    while (left > 0) {
      ssize_t done = 0;
      if (direct_ && Aligned(position_) && Aligned(left)) {
        const uint8_t* source = data;
        size_t count = left;
        if (!Aligned(reinterpret_cast<uintptr_t>(data))) {
          count = std::min(left, kBounceBytes);
          std::memcpy(Bounce(), data, count);
          source = bounce_.data();
        }
        SetDirect(true);
        done = ::pwrite(fd_.get(), source, count, position_);
        synced_ = false;
      } else {
        // A stretch an unbuffered write cannot take (the short end of a write) goes through
        // the cache and is synced before Write returns, so it is written through as well.
        if (direct_) SetDirect(false);
        done = ::pwrite(fd_.get(), data, left, position_);
        synced_ = false;
        needs_sync = needs_sync || direct_ || sync_each_write_;
      }
      if (done < 0) {
        if (errno == EINTR) continue;
        ThrowLastError(errno, "write", path_);
      }
      // A file system that takes nothing more without an error number is full.
      if (done == 0) ThrowLastError(ENOSPC, "write", path_);
      // A short count is not the end: the next call writes the rest or reports why not (a
      // full volume answers ENOSPC only on the call after the one that filled it).
      data += done;
      left -= static_cast<size_t>(done);
      position_ += done;
    }
    if (needs_sync) Sync("write");
  }

  void Seek(int64_t position) override {
    if (position < 0) ThrowLastError(EINVAL, "seek", path_);
    position_ = position;
  }

  int64_t Length() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) ThrowLastError(errno, "length", path_);
    return st.st_size;
  }

  void Flush() override {
    // Data a write synced already, with nothing written since, is on the device.
    if (!synced_) Sync("flush");
    if (write_through_) CheckpointJournal();
  }

  void Close() override {
    if (!fd_) return;
    const int fd = fd_.release();
    // The descriptor is gone whatever close answers; a FUSE file system reports late write
    // errors here.
    if (::close(fd) != 0 && errno != EINTR) ThrowLastError(errno, "close", path_);
  }

  uint32_t SetCompressionNone() override {
    const std::optional<uint32_t> attributes = ReadNtfsAttributes(fd_.get());
    // Only a file system without the attribute is asked the other way; any other failure is
    // no answer, and must not pass for "stored uncompressed".
    if (!attributes && errno != EOPNOTSUPP && errno != ENODATA) return Win32CodeForErrno(errno);
    if (attributes) {
      if ((*attributes & kNtfsCompressed) == 0) return 0;
      if (!WriteNtfsAttributes(fd_.get(), *attributes & ~kNtfsCompressed)) {
        return Win32CodeForErrno(errno);
      }
      // ntfs-3g accepts the attribute and may still keep a file compressed: what counts is
      // what the file is afterwards.
      const std::optional<uint32_t> after = ReadNtfsAttributes(fd_.get());
      if (!after || (*after & kNtfsCompressed) != 0) return win32::kNotSupported;
      return 0;
    }
    int flags = 0;
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) {
      // A file system that knows no compression stores every file uncompressed.
      if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return 0;
      return Win32CodeForErrno(errno);
    }
    if ((flags & FS_COMPR_FL) == 0) return 0;
    flags &= ~FS_COMPR_FL;
    if (::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) != 0) return Win32CodeForErrno(errno);
    if (::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_COMPR_FL) != 0) {
      return win32::kNotSupported;
    }
    return 0;
  }

  uint32_t FileLevelTrim(std::span<const uint8_t> input) override {
    if (input.size() < 8) return win32::kInvalidParameter;
    // A file that stands at a fill file's name but is not the one this process made there is
    // a file someone else holds: its clusters are not the run's to hand back.
    if (!FillFilesMade().Made(fd_.get())) return win32::kAccessDenied;
    const uint32_t count = ReadU32(input, 4);
    if (input.size() < 8 + 16 * static_cast<uint64_t>(count)) return win32::kInvalidParameter;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t offset = ReadU64(input, 8 + 16 * i);
      const uint64_t length = ReadU64(input, 8 + 16 * i + 8);
      if (offset > INT64_MAX || length > INT64_MAX) return win32::kInvalidParameter;
      if (length == 0) continue;
      synced_ = false;
      // Punching a hole hands the range back to the storage, which is what TRIM asks for; the
      // file keeps its length.
      if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
        return Win32CodeForErrno(errno);
      }
    }
    return 0;
  }

 private:
  static bool Aligned(uint64_t value) { return value % kDirectAlignment == 0; }

  static uint32_t ReadU32(std::span<const uint8_t> in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[at + static_cast<size_t>(i)];
    return v;
  }
  static uint64_t ReadU64(std::span<const uint8_t> in, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[at + static_cast<size_t>(i)];
    return v;
  }

  uint8_t* Bounce() {
    if (bounce_.empty()) bounce_ = AlignedBuffer(kBounceBytes);
    return bounce_.data();
  }

  void SetDirect(bool on) {
    if (direct_now_ == on) return;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 ||
        ::fcntl(fd_.get(), F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) != 0) {
      ThrowLastError(errno, "write", path_);
    }
    direct_now_ = on;
  }

  // A journaling file system keeps a file's new mapping blocks (ext4's extent blocks) in its
  // journal and writes them home later; a block freed before that is never written at home
  // and keeps what it held before. Writing the journal home makes the flushed file durable
  // where it lies, so deleting it afterwards leaves its mapping behind, not older data. A file
  // system without such a journal simply has nothing to write home; a caller without the right
  // to ask would leave those blocks with their old data, so that fails the flush as a write
  // error does.
  void CheckpointJournal() {
    if (Refusals().Refused(volume_)) return;
    uint32_t flags = 0;
    if (::ioctl(fd_.get(), kExt4IocCheckpoint, &flags) == 0) return;
    if (errno == EPERM || errno == EACCES) {
      throw FailureFromWin32(
          win32::kAccessDenied,
          Win32ErrorText(win32::kAccessDenied) + " (flush, " + path_ +
              ") This process lacks CAP_SYS_ADMIN, which ext4's journal checkpoint needs: the "
              "blocks of the file's map that the journal still holds would keep old data.");
    }
    if (errno == EIO) ThrowLastError(errno, "flush", path_);
    // A file system without the request refuses it for every file of the volume.
    if (errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
      Refusals().Remember(volume_);
    }
  }

  void Sync(std::string_view operation) {
    if (::fdatasync(fd_.get()) != 0) ThrowLastError(errno, operation, path_);
    synced_ = true;
  }

  UniqueFd fd_;
  std::string path_;
  std::string volume_;
  bool write_through_ = false;
  bool synced_ = false;  // fdatasync succeeded and nothing was written since
  int64_t position_ = 0;
  bool direct_ = false;           // the file system takes unbuffered writes
  bool direct_now_ = false;       // the descriptor is set for them at the moment
  bool sync_each_write_ = false;  // no unbuffered writes: every write is synced instead
  AlignedBuffer bounce_;          // for unbuffered writes of bytes not aligned in memory
};

// The open of OpenLocked and OpenLockedAt: `code_path` is the path whose folders tell 2 from 3
// for a missing entry ("" none), `figures_path` a path in the folder whose volume is asked for
// the figures of a refused new file.
UniqueFd OpenLockedIn(int dir_fd, const std::string& name, const std::string& path, int flags,
                      std::string_view operation, const std::string& code_path,
                      const std::string& figures_path) {
  // Never through a link and never waiting on a pipe: a fill file is made with O_EXCL, and an
  // existing one is opened only as the regular file that stands at its name.
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    int err = errno;
    // Only what the failed open above answered is read here; that open is the one that made
    // or opened the file, never following a link (O_NOFOLLOW) and never waiting on a pipe.
    if (err == ENOSPC && (flags & O_CREAT) != 0) ThrowNoFileEntry(path, figures_path);
    // Made by one name in a held folder, a new file finds nothing missing but the folder.
    if (err == ENOENT && dir_fd != AT_FDCWD && (flags & O_CREAT) != 0) err = ENOTDIR;
    ThrowLastError(err, operation, path, code_path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowLastError(errno, operation, path, code_path);
  if (!S_ISREG(st.st_mode)) ThrowLastError(EACCES, operation, path, code_path);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    fd.reset();
    if (err == EWOULDBLOCK) {
      throw FailureFromWin32(win32::kSharingViolation, Win32ErrorText(win32::kSharingViolation) +
                                                           " (" + std::string(operation) + ", " +
                                                           path + ")");
    }
    ThrowLastError(err, operation, path, code_path);
  }
  return fd;
}

}  // namespace

UniqueFd OpenLocked(const std::string& path, const std::string& linux_path, int flags,
                    std::string_view operation) {
  return OpenLockedIn(AT_FDCWD, linux_path, path, flags, operation, linux_path, linux_path);
}

UniqueFd OpenLockedAt(int dir_fd, const std::string& name, const std::string& path, int flags,
                      std::string_view operation, const std::string& figures_folder) {
  return OpenLockedIn(dir_fd, name, path, flags, operation, "", figures_folder + "/");
}

std::unique_ptr<VolumeFile> MakeVolumeFile(UniqueFd fd, std::string path, bool write_through,
                                           std::string volume) {
  // Only the files this process makes are written through.
  if (write_through) FillFilesMade().Remember(fd.get());
  return std::make_unique<LinuxVolumeFile>(std::move(fd), std::move(path), write_through,
                                           std::move(volume));
}

}  // namespace tmnv::platform::linux_impl
