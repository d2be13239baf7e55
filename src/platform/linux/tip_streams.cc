#include "platform/tip_streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/win_path.h"
#include "platform/files.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/ntfs3g_xattrs.h"
#include "platform/linux/ntfs_volume.h"
#include "platform/linux/path_map.h"
#include "platform/linux/tip_stream_file.h"
#include "platform/linux/unique_fd.h"

// Streams on Linux. NTFS mounted through ntfs-3g with streams_interface=windows shows a named
// stream as "file:name" and lists a file's streams in an extended attribute (ntfs3g_xattrs.h);
// everywhere else a file has its main stream only. Without that option ntfs-3g shows the named
// streams as extended attributes ("user.name") that cannot be opened as streams: a file that
// has any cannot be handled, and its stream list fails. How a stream is held shared with
// nobody: tip_stream_file.h.
namespace tmnv::platform::linux_impl {
namespace {

// False for a file shown as 0777 on a file system that checks no permissions at all, where
// the mode bits tell nothing of who may write: a FUSE mount without default_permissions
// (ntfs-3g without its permissions option shows every file so, as the mounting user's).
bool ChecksPermissions(const std::string& linux_path, mode_t mode) {
  if ((mode & 0777) != 0777) return true;
  const std::optional<Mount> mount = MountOf(linux_path);
  if (!mount || mount->fs_type.rfind("fuse", 0) != 0) return true;
  const std::string options = "," + mount->options + ",";
  return options.find(",default_permissions,") != std::string::npos;
}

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
    error = failed_ ? error_ : win32::kHandleEof;
    failed_ = false;
    error_ = win32::kHandleEof;
    return false;
  }

 private:
  // Reads the named streams now; a failure is reported after the main stream, as the next
  // entry's failure. False with errno set when it fails.
  bool ReadNames(const std::string& linux_path) {
    if (ReadStreamList(linux_path, names_)) return true;
    const int err = errno;
    error_ = Win32CodeForErrno(err);
    errno = err;
    return false;
  }

  std::string file_path_;
  bool started_ = false;
  bool failed_ = false;
  uint32_t error_ = win32::kHandleEof;
  std::vector<std::string> names_;
  size_t next_ = 0;
};

// The journal: the stream file it is written through, with the folder it was made in held
// beside it, so that its name is deleted there and nowhere else.
class LinuxJournalFile final : public JournalFile {
 public:
  LinuxJournalFile(std::unique_ptr<LinuxStreamFile> file, UniqueFd folder, std::string name,
                   std::string path, const struct stat& made)
      : file_(std::move(file)),
        folder_(std::move(folder)),
        name_(std::move(name)),
        path_(std::move(path)),
        made_(made) {}

  int64_t Length() override { return file_->Length(); }
  void SetLength(int64_t length) override { file_->SetLength(length); }
  void WriteAt(int64_t offset, std::span<const uint8_t> bytes) override {
    file_->WriteAt(offset, bytes);
  }
  void FlushToDisk() override { file_->FlushToDisk(); }
  void Close() override { file_->Close(); }
  void SetAttributes(uint32_t attributes) override { file_->SetAttributes(attributes); }

  void Delete() override {
    // The journal is still open, so its inode cannot have gone to another file meanwhile: an
    // entry at the name with the journal's device and inode is the journal. Anyone may rename
    // in a volume root (every user on an ntfs-3g mount); whatever they put at the name
    // between this check and the unlinkat is an entry they could have removed themselves.
    struct stat named {};
    if (::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) ThrowLastError(errno, "delete", path_);
    } else if (named.st_dev == made_.st_dev && named.st_ino == made_.st_ino) {
      if (::unlinkat(folder_.get(), name_.c_str(), 0) != 0) ThrowLastError(errno, "delete", path_);
      return;
    }
    throw FailureFromWin32(
        win32::kCantAccessFile,
        Win32ErrorText(win32::kCantAccessFile) + " (delete, " + path_ +
            ") The name no longer leads to the journal: it was moved away or replaced, and "
            "whatever stands at the name now is left as it is.");
  }

 private:
  std::unique_ptr<LinuxStreamFile> file_;
  UniqueFd folder_;
  std::string name_;
  std::string path_;
  struct stat made_;
};

class LinuxTipStreamsImpl final : public TipStreams {
 public:
  std::unique_ptr<TipStream> OpenExclusive(const std::string& file_path,
                                           const std::string& stream_name,
                                           std::optional<uint32_t> file_attributes) override {
    const std::string shown = file_path + stream_name;
    RefuseNul(shown, "open");
    const std::string base = LinuxPath(file_path);
    const std::string ntfs_name = NtfsStreamName(stream_name);
    // A stream of the volume's root folder: "C:\\:name" is "/mnt/c/:name", not "/mnt/c:name".
    const bool root = !file_path.empty() && IsPathSeparator(file_path.back());
    const std::string linux_path =
        ntfs_name.empty() ? base : base + (root ? "/:" : ":") + ntfs_name;
    // Windows refuses to open a read-only file for writing; root on Linux is never refused,
    // and ntfs-3g does not enforce the attribute.
    uint32_t attributes = 0;
    if (file_attributes) {
      attributes = *file_attributes;
    } else {
      attributes = LinuxFileSystem()->GetAttributes(base);
    }
    // Windows does not honour the attribute on a folder (its streams stay writable).
    if ((attributes & attr::kReadOnly) != 0 && (attributes & attr::kDirectory) == 0) {
      ThrowLastError(EACCES, "open", shown, linux_path);
    }
    return OpenLeasedStream(linux_path, shown, base, ntfs_name, attributes);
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
    struct stat st {};
    if (::lstat(linux_path.c_str(), &st) != 0) return false;
    links = LinksWithoutShortName(linux_path, st.st_nlink);
    return true;
  }

  std::string NamedStreamsUnreachable(const std::string& volume_root) override {
    std::string linux_path;
    try {
      linux_path = LinuxPath(volume_root);
    } catch (const Failure&) {
      return {};
    }
    if (ShowsStreamList(linux_path) || !OnNtfs3g(linux_path)) {
      return {};
    }
    return "ntfs-3g shows named streams only when the volume is mounted with "
           "streams_interface=windows; each file that has any fails";
  }

  // Linux has no Windows installation whose folders could be asked.
  std::string KnownFolderPath(KnownFolder /*folder*/) override { return {}; }

  std::unique_ptr<JournalFile> CreateJournalFile(Folder& folder, std::string_view name) override {
    const std::string path = PathJoin(folder.Path(), name);
    const std::string real = OneName(name, "create", path);
    const std::string linux_path = LinuxPath(path);
    UniqueFd folder_fd = DescriptorOfHeld(folder, "create");
    // Others can still write or delete it: Linux has no share modes that bind every opener.
    // The lock tells every other run that this one still uses it.
    UniqueFd fd(::openat(
        folder_fd.get(), real.c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_DSYNC, 0644));
    if (!fd) ThrowLastError(errno, "create", path, linux_path);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      ThrowLastError(errno, "create", path, linux_path);
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) ThrowLastError(errno, "create", path, linux_path);
    auto file =
        std::make_unique<LinuxStreamFile>(std::move(fd), path, linux_path, std::string(), true);
    // While the journal is open, the streams of its volume are wiped one after another: their
    // identities are read from a table kept open until the journal closes. The journal keeps
    // the volume busy all that time anyway.
    file->KeepWhileOpen(HoldMasterFileTable(made.st_dev));
    return std::make_unique<LinuxJournalFile>(std::move(file), std::move(folder_fd), real, path,
                                              made);
  }

  LeftJournal OpenLeftJournal(Folder& folder, std::string_view name, uint64_t max_bytes) override {
    const std::string path = PathJoin(folder.Path(), name);
    const std::string real = OneName(name, "open", path);
    const std::string linux_path = LinuxPath(path);
    LeftJournal found;
    UniqueFd fd(::openat(DescriptorOfHeld(folder, "open").get(), real.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      if (errno != ELOOP) ThrowLastError(errno, "open", path, linux_path);
      found.why = "it is a link";
      return found;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) ThrowLastError(errno, "open", path, linux_path);
    if (!S_ISREG(st.st_mode)) {
      found.why = "it is no regular file";
      return found;
    }
    if (st.st_uid != ::geteuid()) {
      found.why = "it belongs to user " + std::to_string(st.st_uid);
      return found;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ChecksPermissions(linux_path, st.st_mode)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      found.why = std::string("others may write it (mode ") + mode + ")";
      return found;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) ThrowLastError(errno, "open", path, linux_path);
      found.standing = LeftJournal::Standing::kHeld;
      return found;
    }
    found.content.resize(static_cast<size_t>(
        std::min<uint64_t>(max_bytes, static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)))));
    size_t read = 0;
    while (read < found.content.size()) {
      const ssize_t n = ::pread(fd.get(), found.content.data() + read, found.content.size() - read,
                                static_cast<off_t>(read));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ThrowLastError(errno, "read", path, linux_path);
      if (n == 0) break;
      read += static_cast<size_t>(n);
    }
    found.content.resize(read);
    found.standing = LeftJournal::Standing::kOwn;
    found.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    found.hold = std::make_shared<UniqueFd>(std::move(fd));
    return found;
  }
};

}  // namespace

TipStreams* LinuxTipStreams() {
  static LinuxTipStreamsImpl streams;
  return &streams;
}

}  // namespace tmnv::platform::linux_impl
