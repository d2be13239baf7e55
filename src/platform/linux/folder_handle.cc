// Folders held by descriptor for walks that must never be led elsewhere (folders.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/failure.h"
#include "base/win_path.h"
#include "platform/folders.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/ntfs3g_xattrs.h"
#include "platform/linux/path_map.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

std::string Joined(const std::string& folder, std::string_view name) {
  const char separator = !folder.empty() && folder.front() == '/' ? '/' : '\\';
  std::string path = folder;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += separator;
  return path.append(name);
}

class LinuxFolder final : public Folder {
 public:
  LinuxFolder(UniqueFd fd, std::string path, const EntryIdentity& identity)
      : fd_(std::move(fd)), path_(std::move(path)), identity_(identity) {}

  const std::string& Path() const override { return path_; }
  EntryIdentity Identity() const override { return identity_; }
  int HeldFd() const { return fd_.get(); }

  std::vector<FolderEntry> List(bool kinds_only) override {
    // A listing of its own: the held descriptor's position is never moved.
    UniqueFd copy(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) ThrowLastError(errno, "list", path_);
    UniqueDir dir(::fdopendir(copy.get()));
    if (!dir) ThrowLastError(errno, "list", path_);
    copy.release();
    std::vector<FolderEntry> entries;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) ThrowLastError(errno, "list", path_);
        break;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      FolderEntry listed;
      listed.name = ListedName(name);
      if (kinds_only && entry->d_type == DT_REG) {
        listed.attributes = attr::kNormal;
        listed.identity = {identity_.volume, entry->d_ino};
        entries.push_back(std::move(listed));
        continue;
      }
      EntryStatus status;
      if (!StatusOf(fd_.get(), name, &status)) {
        if (errno == ENOENT) continue;  // gone since the folder was read
        ThrowLastError(errno, "list", Joined(path_, listed.ShownName()));
      }
      listed.identity = status.Identity();
      listed.attributes = KindOf(status, name);
      entries.push_back(std::move(listed));
    }
    return entries;
  }

  std::vector<std::string> StreamNames() override {
    std::vector<std::string> names;
    if (!ReadStreamList(fd_.get(), names)) ThrowLastError(errno, "list streams", path_);
    for (std::string& name : names) name = ":" + ListedName(name) + ":$DATA";
    return names;
  }

  std::unique_ptr<Folder> OpenChild(const FolderEntry& entry) override {
    const std::string path = Joined(path_, entry.ShownName());
    const std::string name = RealName(entry, "open folder");
    UniqueFd child(
        ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      const int err = errno;
      // A link at the name fails as no folder, not as a link: what the name holds now tells a
      // swapped entry from a listed one that is no folder.
      EntryStatus status;
      if ((err == ENOTDIR || err == ELOOP) && StatusOf(fd_.get(), name.c_str(), &status) &&
          (S_ISLNK(status.stx.stx_mode) || status.Identity() != entry.identity)) {
        ThrowChanged("open folder", path);
      }
      ThrowLastError(err, "open folder", path);
    }
    return Checked(std::move(child), path, entry.identity, "open folder");
  }

  std::unique_ptr<Folder> OpenParent(const EntryIdentity& expected) override {
    const std::string path(PathDirectory(path_));
    UniqueFd parent(::openat(fd_.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) ThrowLastError(errno, "open folder", path);
    return Checked(std::move(parent), path, expected, "open folder");
  }

  void SetChildAttributes(const FolderEntry& entry, uint32_t attributes) override {
    const std::string path = Joined(path_, entry.ShownName());
    const std::string name = RealName(entry, "set attributes");
    UniqueFd held(::openat(fd_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held) ThrowLastError(errno, "set attributes", path);
    EntryStatus status;
    if (!StatusOf(held.get(), "", &status)) ThrowLastError(errno, "set attributes", path);
    if (entry.identity != EntryIdentity{} && status.Identity() != entry.identity) {
      ThrowChanged("set attributes", path);
    }
    // A link, and a mounted volume's root, carry nothing of their own that could be set here.
    // Nor does a pipe, socket or device: ntfs-3g takes no attributes for them through a held
    // descriptor, and nothing of theirs bars their removal on Linux.
    const bool plain = S_ISREG(status.stx.stx_mode) || S_ISDIR(status.stx.stx_mode);
    if (!plain || IsOtherVolume(status)) return;
    // The held entry itself, whatever its name leads to by now.
    const std::string self = "/proc/self/fd/" + std::to_string(held.get());
    if (WriteNtfsAttributesOfHeld(held.get(), attributes)) return;
    if (errno != EOPNOTSUPP && errno != ENODATA) ThrowLastError(errno, "set attributes", path);
    // Elsewhere only the read-only attribute has a Linux meaning: the write permission bits.
    const mode_t mode = status.stx.stx_mode & 07777;
    const mode_t wanted = ModeForAttributes(mode, attributes);
    if (wanted != mode && ::chmod(self.c_str(), wanted) != 0 && errno != EOPNOTSUPP) {
      ThrowLastError(errno, "set attributes", path);
    }
  }

  void RemoveChild(const FolderEntry& entry) override {
    const std::string path = Joined(path_, entry.ShownName());
    const std::string name = RealName(entry, "delete");
    EntryStatus status;
    if (!StatusOf(fd_.get(), name.c_str(), &status)) {
      if (errno == ENOENT) return;  // gone already
      ThrowLastError(errno, "delete", path);
    }
    if (entry.identity != EntryIdentity{} && status.Identity() != entry.identity) {
      ThrowChanged("delete", path);
    }
    // unlinkat never follows a link; rmdir refuses a folder that is not empty and a mount root.
    const int flags = S_ISDIR(status.stx.stx_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(fd_.get(), name.c_str(), flags) != 0) ThrowLastError(errno, "delete", path);
  }

  std::unique_ptr<Folder> OpenSubfolder(std::string_view name) override {
    const std::string path = Joined(path_, name);
    const std::string real = OneName(name, "open folder", path);
    UniqueFd child(
        ::openat(fd_.get(), real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      const int err = errno;
      EntryStatus status;
      // A link is refused as a changed entry, whatever it leads to (or not).
      if ((err == ENOTDIR || err == ELOOP) && StatusOf(fd_.get(), real.c_str(), &status) &&
          S_ISLNK(status.stx.stx_mode)) {
        ThrowChanged("open folder", path);
      }
      ThrowLastError(err == ENOENT ? ENOTDIR : err, "open folder", path);
    }
    EntryStatus status;
    if (!StatusOf(child.get(), "", &status)) ThrowLastError(errno, "open folder", path);
    if (IsOtherVolume(status)) ThrowChanged("open folder", path);
    return std::make_unique<LinuxFolder>(std::move(child), path, status.Identity());
  }

  std::unique_ptr<Folder> MakeSubfolder(std::string_view name) override {
    const std::string path = Joined(path_, name);
    EntryIdentity made;
    UniqueFd child =
        MakeSubfolderAt(fd_.get(), OneName(name, "create folder", path), 0755, path, &made);
    return std::make_unique<LinuxFolder>(std::move(child), path, made);
  }

  void WriteFile(std::string_view name, std::string_view bytes) override {
    WriteFreshFileAt(fd_.get(), name, Joined(path_, name), bytes);
  }

  std::vector<std::string> RemoveInterruptedWrites() override {
    std::vector<std::string> removed;
    for (const FolderEntry& entry : List(/*kinds_only=*/true)) {
      if (entry.attributes != attr::kNormal || !IsInterruptedWriteName(entry.name)) continue;
      // Only a regular file goes, the one opened here, and only while nobody holds its lock: a
      // run still writing its evidence holds it until the file has its name.
      const UniqueFd file(::openat(fd_.get(), entry.name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat st {};
      if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
          ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        continue;
      }
      FolderEntry opened = entry;
      opened.identity = {st.st_dev, st.st_ino};
      RemoveChild(opened);
      removed.push_back(entry.name);
    }
    return removed;
  }

  std::string ReadFile(std::string_view name, uint64_t max_bytes, EntryIdentity* read) override {
    const std::string path = Joined(path_, name);
    const std::string real = OneName(name, "read", path);
    struct stat st {};
    UniqueFd file;
    try {
      file = OpenRegularFileAt(fd_.get(), real, O_RDONLY | O_NOFOLLOW, path, &st);
    } catch (const Failure&) {
      // A link at the name is refused as a swapped entry, whatever it leads to (or not).
      EntryStatus status;
      if (StatusOf(fd_.get(), real.c_str(), &status) && S_ISLNK(status.stx.stx_mode)) {
        ThrowChanged("read", path);
      }
      throw;
    }
    if (read != nullptr) *read = {st.st_dev, st.st_ino};
    return ReadWholeFile(std::move(file), st, max_bytes, path, "");
  }

  std::unique_ptr<OutputFile> OpenAppend(std::string_view name) override {
    // Append opens it O_NOFOLLOW, a regular file only, and refuses one with further names.
    return Append(name, O_CREAT);
  }

  std::unique_ptr<OutputFile> CreateAppend(std::string_view name) override {
    return Append(name, O_CREAT | O_EXCL);
  }

 private:
  // Opens `name` for appending with the creation flags `create`: a regular file with no
  // further name. A hard link put at the name would carry every line into a file elsewhere.
  std::unique_ptr<OutputFile> Append(std::string_view name, int create) {
    const std::string path = Joined(path_, name);
    const std::string real = OneName(name, "open", path);
    struct stat st {};
    UniqueFd fd =
        OpenRegularFileAt(fd_.get(), real, O_WRONLY | O_APPEND | O_NOFOLLOW | create, path, &st);
    // Links counted as Windows counts them: ntfs-3g's count holds a separate short name.
    if (LinksWithoutShortNameOfHeld(fd.get(), real, st.st_nlink) > 1) {
      throw FailureFromWin32(win32::kCantAccessFile, Win32ErrorText(win32::kCantAccessFile) +
                                                         " (open, a file with further names, " +
                                                         path + ")");
    }
    return MakeOutputFile(std::move(fd), path);
  }

  // The name on the disk; a name no path could hold is refused as every path holding it is.
  static std::string RealName(const FolderEntry& entry, std::string_view operation) {
    RefuseNul(entry.name, operation);
    return entry.name;
  }

  bool IsOtherVolume(const EntryStatus& status) const {
    return status.IsMountRoot() || status.Identity().volume != identity_.volume;
  }

  uint32_t KindOf(const EntryStatus& status, const char* name) const {
    if (S_ISLNK(status.stx.stx_mode)) {
      struct stat target {};
      const bool to_dir =
          ::fstatat(fd_.get(), name, &target, 0) == 0 && S_ISDIR(target.st_mode);
      return attr::kReparsePoint | (to_dir ? attr::kDirectory : 0);
    }
    if (!S_ISDIR(status.stx.stx_mode)) return attr::kNormal;
    // Another volume mounted here is entered by no walk, as a mounted folder on Windows.
    return attr::kDirectory | (IsOtherVolume(status) ? attr::kReparsePoint : 0);
  }

  // The opened folder when it is the one expected and on this folder's volume.
  std::unique_ptr<Folder> Checked(UniqueFd fd, const std::string& path,
                                  const EntryIdentity& expected, std::string_view operation) {
    EntryStatus status;
    if (!StatusOf(fd.get(), "", &status)) ThrowLastError(errno, operation, path);
    if (IsOtherVolume(status) || status.Identity() != expected) ThrowChanged(operation, path);
    return std::make_unique<LinuxFolder>(std::move(fd), path, status.Identity());
  }

  UniqueFd fd_;
  std::string path_;
  EntryIdentity identity_;
};

}  // namespace

UniqueFd DescriptorOfHeld(const Folder& folder, std::string_view operation) {
  const auto* held = dynamic_cast<const LinuxFolder*>(&folder);
  if (held == nullptr) ThrowLastError(EOPNOTSUPP, operation, folder.Path());
  UniqueFd copy(::fcntl(held->HeldFd(), F_DUPFD_CLOEXEC, 0));
  if (!copy) ThrowLastError(errno, operation, folder.Path());
  return copy;
}

std::unique_ptr<Folder> OpenLinuxFolder(const std::string& path) {
  const DriveMap map = DriveMap::FromEnvironment();
  const std::string linux_path = map.ToLinux(path);
  // The drive's own folder is named by the mapping, which may name it through a link.
  const bool drive_folder = map.RootFolderOf(path) == linux_path;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (drive_folder ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(linux_path.c_str(), flags));
  if (!fd) ThrowLastError(errno, "open folder", path, linux_path);
  EntryStatus status;
  if (!StatusOf(fd.get(), "", &status)) ThrowLastError(errno, "open folder", path, linux_path);
  return std::make_unique<LinuxFolder>(std::move(fd), path, status.Identity());
}

}  // namespace tmnv::platform::linux_impl
