#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/failure.h"
#include "platform/folders.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/mount_table.h"
#include "platform/linux/ntfs3g_xattrs.h"
#include "platform/linux/path_map.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

// The error of a call on a folder it names itself: Windows (and .NET above it) reports a
// missing folder as "path not found" (3), which is ENOTDIR's code, not "file not found".
int AsFolderError(int err) { return err == ENOENT ? ENOTDIR : err; }

// Windows attributes of one entry, links not followed. A symbolic link is a reparse point (a
// folder one when it leads to a folder, so that it is removed as a folder without being
// followed). The root of a mount inside the tree is a reparse point too, as a volume mounted in
// a folder is on Windows: a walk must not descend into another file system by accident.
uint32_t AttributesOf(const EntryStatus& status, const std::string& linux_path, int dir_fd,
                      const char* name, bool mount_root_is_reparse) {
  const bool is_link = S_ISLNK(status.stx.stx_mode);
  const bool is_dir = S_ISDIR(status.stx.stx_mode);
  if (is_link) {
    struct stat target {};
    const bool to_dir = ::fstatat(dir_fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    return attr::kReparsePoint | (to_dir ? attr::kDirectory : 0);
  }
  uint32_t attributes = 0;
  if (std::optional<uint32_t> ntfs = ReadNtfsAttributes(linux_path)) {
    attributes = *ntfs;
  } else if ((status.stx.stx_mode & 0222) == 0) {
    attributes = attr::kReadOnly;
  }
  if (is_dir) {
    attributes = (attributes & ~attr::kNormal) | attr::kDirectory;
    if (status.IsMountRoot() && mount_root_is_reparse) attributes |= attr::kReparsePoint;
  }
  if (attributes == 0) attributes = attr::kNormal;
  return attributes;
}

// Writes every byte, going on after short writes and interruptions; `written` counts the bytes
// that went through, also those of a write that fails later.
void WriteAll(int fd, std::string_view bytes, const std::string& path, uint64_t* written) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowLastError(errno, "write", path);
    }
    if (n == 0) ThrowLastError(EIO, "write", path);
    bytes.remove_prefix(static_cast<size_t>(n));
    *written += static_cast<uint64_t>(n);
  }
}

// Opens a file that must be a regular one (links followed) without ever waiting: O_NONBLOCK
// keeps the open of a pipe without a writer or reader from blocking and O_NOCTTY keeps a
// terminal from becoming the process's own. Anything but a regular file is refused (a folder,
// pipe or device as access denied, as Windows refuses a folder opened as a file; a socket
// cannot be opened at all: not ready). The descriptor is blocking again when returned.
UniqueFd OpenRegularFile(const std::string& linux_path, int flags, const std::string& path,
                         struct stat* st) {
  return OpenRegularFileAt(AT_FDCWD, linux_path, flags, path, st);
}

}  // namespace

unsigned ModeForAttributes(unsigned mode, uint32_t attributes) {
  if ((attributes & attr::kReadOnly) != 0) return mode & ~0222u;
  return (mode & 0222) == 0 ? mode | 0200 : mode;
}

UniqueFd OpenRegularFileAt(int dir_fd, const std::string& linux_path, int flags,
                           const std::string& path, struct stat* st) {
  UniqueFd fd(::openat(dir_fd, linux_path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                       0644));
  if (!fd) ThrowLastError(errno, "open", path, dir_fd == AT_FDCWD ? linux_path : "");
  int err = 0;
  const char* operation = "open";
  if (::fstat(fd.get(), st) != 0) {
    err = errno;
  } else if (S_ISDIR(st->st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st->st_mode)) {
    err = EACCES;
    operation = "open, not a regular file";
  } else {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) ThrowLastError(err, operation, path, dir_fd == AT_FDCWD ? linux_path : "");
  return fd;
}

std::string ReadWholeFile(UniqueFd fd, const struct stat& st, uint64_t max_bytes,
                          const std::string& path, const std::string& linux_path) {
  std::string content;
  int err = 0;
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    err = EFBIG;
  } else {
    content.reserve(static_cast<size_t>(st.st_size));
    // One byte more than allowed tells a file that grew beyond the limit since fstat.
    const uint64_t most = max_bytes + (max_bytes < UINT64_MAX ? 1 : 0);
    char buffer[65536];
    while (content.size() < most) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(sizeof buffer, most - content.size()));
      const ssize_t n = ::read(fd.get(), buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
    if (err == 0 && content.size() > max_bytes) err = EFBIG;
  }
  fd.reset();
  if (err != 0) ThrowLastError(err, "read", path, linux_path);
  return content;
}

namespace {

class LinuxOutputFile final : public OutputFile {
 public:
  LinuxOutputFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  void Write(std::string_view bytes) override {
    CheckOpen("write");
    WriteAll(fd_.get(), bytes, path_, &written_);
  }

  uint64_t BytesWritten() const override { return written_; }

  // Every Write hands its bytes to the operating system at once: nothing is buffered here.
  void Flush() override { CheckOpen("flush"); }

  void Close() override {
    if (!fd_) return;
    const int fd = fd_.release();
    // After close() fails the descriptor is gone all the same (EINTR included): no retry.
    if (::close(fd) != 0 && errno != EINTR) ThrowLastError(errno, "close", path_);
  }

 private:
  void CheckOpen(std::string_view operation) const {
    if (!fd_) {
      throw FailureFromWin32(win32::kInvalidHandle, "The handle is invalid. (" +
                                                        std::string(operation) + ", " + path_ +
                                                        ")");
    }
  }

  UniqueFd fd_;
  std::string path_;
  uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<OutputFile> MakeOutputFile(UniqueFd fd, std::string path) {
  return std::make_unique<LinuxOutputFile>(std::move(fd), std::move(path));
}

namespace {

class LinuxFileSystemImpl final : public FileSystem {
 public:
  bool DirectoryExists(const std::string& path) override {
    std::string linux_path;
    if (!TryMap(path, &linux_path)) return false;
    struct stat st {};
    return ::stat(linux_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool FileExists(const std::string& path) override {
    std::string linux_path;
    if (!TryMap(path, &linux_path)) return false;
    struct stat st {};
    return ::stat(linux_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }

  void CreateDirectories(const std::string& path) override {
    const DriveMap map = DriveMap::FromEnvironment();
    const std::string linux_path = map.ToLinux(path);
    // The folder of the drive itself is never made here: a drive whose folder is missing is
    // a drive that is not there.
    const std::string root = map.RootFolderOf(path).value_or("/");
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      ThrowLastError(AsFolderError(ENOENT), "create folder", path);
    }
    size_t pos = root == "/" ? 1 : root.size() + 1;
    while (pos <= linux_path.size()) {
      size_t end = linux_path.find('/', pos);
      if (end == std::string::npos) end = linux_path.size();
      const std::string prefix = linux_path.substr(0, end);
      pos = end + 1;
      if (::stat(prefix.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        throw FailureFromWin32(win32::kAlreadyExists, Win32ErrorText(win32::kAlreadyExists) +
                                                          " (create folder, " + path + ")");
      }
      if (::mkdir(prefix.c_str(), 0755) != 0) {
        const int err = errno;
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        ThrowLastError(err, "create folder", path, prefix);
      }
    }
  }

  std::unique_ptr<OutputFile> OpenAppend(const std::string& path) override {
    const std::string linux_path = LinuxPath(path);
    struct stat st {};
    return std::make_unique<LinuxOutputFile>(
        OpenRegularFile(linux_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, path, &st), path);
  }

  void WriteAllBytes(const std::string& path, std::string_view bytes) override {
    WriteFreshFile(path, LinuxPath(path), bytes);
  }

  std::string ReadAllBytes(const std::string& path, uint64_t max_bytes) override {
    const std::string linux_path = LinuxPath(path);
    struct stat st {};
    UniqueFd fd = OpenRegularFile(linux_path, O_RDONLY, path, &st);
    return ReadWholeFile(std::move(fd), st, max_bytes, path, linux_path);
  }

  bool NameFits(const std::string& folder, std::string_view name) override {
    long limit = -1;
    std::string linux_path;
    if (TryMap(folder, &linux_path)) {
      // The folder itself may not exist yet: the file system that will hold it is the one of
      // the nearest folder above that does.
      for (;;) {
        errno = 0;
        limit = ::pathconf(linux_path.c_str(), _PC_NAME_MAX);
        if (limit > 0 || linux_path.size() <= 1) break;
        const size_t slash = linux_path.rfind('/');
        if (slash == std::string::npos) break;
        linux_path.resize(slash == 0 ? 1 : slash);
      }
    }
    if (limit <= 0) limit = 255;
    return name.size() <= static_cast<size_t>(limit);
  }

  bool IsWithin(const std::string& path, const std::string& within) override {
    std::string linux_path;
    std::string linux_within;
    return TryMap(path, &linux_path) && TryMap(within, &linux_within) &&
           FolderIsWithin(linux_path, linux_within);
  }

  void DeleteFile(const std::string& path) override {
    const std::string linux_path = LinuxPath(path);
    if (::unlink(linux_path.c_str()) == 0) return;
    const int err = errno;
    // A missing file is no failure; a missing folder above it is (as on Windows).
    if (err == ENOENT && Win32CodeForErrno(err, linux_path) == win32::kFileNotFound) return;
    ThrowLastError(err, "delete", path, linux_path);
  }

  std::vector<DirectoryEntry> ListDirectory(const std::string& path) override {
    return List(path, /*kinds_only=*/false);
  }

  std::vector<DirectoryEntry> ListDirectoryKinds(const std::string& path) override {
    return List(path, /*kinds_only=*/true);
  }

  uint32_t GetAttributes(const std::string& path) override { return Attributes(path, nullptr); }

  uint32_t GetAttributesAndLinks(const std::string& path, std::optional<uint32_t>& links) override {
    links.reset();
    return Attributes(path, &links);
  }

  void SetAttributes(const std::string& path, uint32_t attributes) override {
    const std::string linux_path = LinuxPath(path);
    EntryStatus status;
    if (!StatusOf(AT_FDCWD, linux_path.c_str(), &status)) {
      ThrowLastError(errno, "set attributes", path, linux_path);
    }
    // A link carries nothing of its own to set, and it is never followed.
    if (S_ISLNK(status.stx.stx_mode)) return;
    if (WriteNtfsAttributes(linux_path, attributes)) return;
    const int err = errno;
    if (err != EOPNOTSUPP && err != ENODATA)
      ThrowLastError(err, "set attributes", path, linux_path);
    const mode_t mode = status.stx.stx_mode & 07777;
    const mode_t wanted = ModeForAttributes(mode, attributes);
    if (wanted == mode) return;
    if (::fchmodat(AT_FDCWD, linux_path.c_str(), wanted, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != EOPNOTSUPP) {
      ThrowLastError(errno, "set attributes", path, linux_path);
    }
  }

  void RemoveDirectory(const std::string& path) override {
    const std::string linux_path = LinuxPath(path);
    EntryStatus status;
    if (!StatusOf(AT_FDCWD, linux_path.c_str(), &status)) {
      const int err = errno;
      ThrowLastError(AsFolderError(err), "remove folder", path, linux_path);
    }
    // A link goes itself (unlink never follows it); a folder goes with rmdir, which refuses a
    // folder that is not empty and the root of a mount. By path: the run removes only an entry
    // right below a drive's folder this way (a Windows.old that is a link), whose last name is
    // never followed and whose folder is the one the operator mapped.
    const int result =
        S_ISLNK(status.stx.stx_mode) ? ::unlink(linux_path.c_str()) : ::rmdir(linux_path.c_str());
    if (result != 0) {
      const int err = errno;
      ThrowLastError(AsFolderError(err), "remove folder", path, linux_path);
    }
  }

  std::unique_ptr<Folder> OpenFolder(const std::string& path) override {
    return OpenLinuxFolder(path);
  }

  std::string VolumeRootOf(const std::string& path) override {
    if (path.empty() || path[0] != '/') return FileSystem::VolumeRootOf(path);
    // A Linux path starts at the deepest mount point it names on its way, as the kernel lists
    // it: a stick mounted at /media/usb is a volume of its own, as E:\ would be. Only a name
    // the mount table holds counts, never one a link leads to. A path with a ".." starts at
    // "/": from a mount point the ".." would be dropped, not taken.
    std::set<std::string> mount_points;
    for (const Mount& mount : ReadMounts()) mount_points.insert(mount.mount_point);
    std::string walked;
    size_t root_end = 1;
    std::vector<std::pair<size_t, size_t>> names;
    for (size_t at = 0; at < path.size();) {
      while (at < path.size() && path[at] == '/') ++at;
      const size_t end = std::min(path.find('/', at), path.size());
      if (end > at) names.emplace_back(at, end);
      at = end;
    }
    for (const auto& [at, end] : names) {
      if (std::string_view(path).substr(at, end - at) == "..") return path.substr(0, 1);
    }
    for (const auto& [at, end] : names) {
      const std::string_view name(path.data() + at, end - at);
      if (name != ".") {
        walked += '/';
        walked += name;
        if (mount_points.contains(walked)) root_end = end;
      }
    }
    return path.substr(0, root_end);
  }

 private:
  // The attributes of the entry `path` names (links not followed) and, when `links` is given,
  // its link count as Windows counts it, from the same look at the entry.
  static uint32_t Attributes(const std::string& path, std::optional<uint32_t>* links) {
    const DriveMap map = DriveMap::FromEnvironment();
    const std::string linux_path = map.ToLinux(path);
    EntryStatus status;
    if (!StatusOf(AT_FDCWD, linux_path.c_str(), &status)) {
      ThrowLastError(errno, "get attributes", path, linux_path);
    }
    // A drive's own folder is the root of its volume, not a folder mounted inside another.
    bool is_drive_folder = linux_path == "/";
    for (const DriveMap::Entry& entry : map.Entries()) {
      if (entry.folder == linux_path) is_drive_folder = true;
    }
    const uint32_t attributes =
        AttributesOf(status, linux_path, AT_FDCWD, linux_path.c_str(), !is_drive_folder);
    if (links != nullptr && (status.stx.stx_mask & STATX_NLINK) != 0) {
      *links = LinksWithoutShortName(linux_path, static_cast<nlink_t>(status.stx.stx_nlink));
    }
    return attributes;
  }

  // `kinds_only`: a plain file or folder, as the folder's own listing tells (d_type), is not
  // asked for its attributes: on a FUSE mount every question is a round trip to the daemon.
  static std::vector<DirectoryEntry> List(const std::string& path, bool kinds_only) {
    const std::string linux_path = LinuxPath(path);
    const UniqueDir dir(::opendir(linux_path.c_str()));
    if (!dir) {
      const int err = errno;
      ThrowLastError(AsFolderError(err), "list", path, linux_path);
    }
    const int dir_fd = ::dirfd(dir.get());
    std::vector<DirectoryEntry> entries;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        const int err = errno;
        if (err == 0) break;
        ThrowLastError(err, "list", path, linux_path);
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (kinds_only && (entry->d_type == DT_REG || entry->d_type == DT_DIR)) {
        entries.push_back(DirectoryEntry{
            ListedName(name), entry->d_type == DT_DIR ? attr::kDirectory : attr::kNormal});
        continue;
      }
      const std::string full = (linux_path == "/" ? "" : linux_path) + "/" + name;
      EntryStatus status;
      uint32_t attributes = 0;
      if (StatusOf(dir_fd, name, &status)) {
        attributes = AttributesOf(status, full, dir_fd, name, /*mount_root_is_reparse=*/true);
      } else if (errno == ENOENT) {
        continue;  // gone since the folder was read
      } else if (entry->d_type == DT_DIR) {
        attributes = attr::kDirectory;
      } else if (entry->d_type == DT_LNK) {
        attributes = attr::kReparsePoint;
      } else {
        attributes = attr::kNormal;
      }
      entries.push_back(DirectoryEntry{ListedName(name), attributes});
    }
    return entries;
  }

  static bool TryMap(const std::string& path, std::string* linux_path) {
    try {
      *linux_path = LinuxPath(path);
      return true;
    } catch (const Failure&) {
      return false;
    }
  }
};

}  // namespace

FileSystem* LinuxFileSystem() {
  static LinuxFileSystemImpl files;
  return &files;
}

}  // namespace tmnv::platform::linux_impl
