#include "platform/tip_streams.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/failure.h"
#include "base/win_path.h"
#include "platform/files.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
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
      TakeLastLinkCount(base);  // this read answers this stream alone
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
    if (ShowsStreamList(linux_path) || !OnNtfs3g(linux_path)) {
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
    UniqueFd fd(
        ::open(linux_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_DSYNC, 0644));
    if (!fd) ThrowLastError(errno, "create", path, linux_path);
    const int raw = fd.get();
    auto journal =
        std::make_unique<LinuxStreamFile>(std::move(fd), path, linux_path, std::string(), true);
    // While the journal is open, the streams of its volume are wiped one after another: their
    // identities are read from a table kept open until the journal closes. The journal keeps
    // the volume busy all that time anyway.
    struct stat st {};
    if (::fstat(raw, &st) == 0) journal->KeepWhileOpen(HoldMasterFileTable(st.st_dev));
    return journal;
  }
};

}  // namespace

TipStreams* LinuxTipStreams() {
  static LinuxTipStreamsImpl streams;
  return &streams;
}

}  // namespace tmnv::platform::linux_impl
