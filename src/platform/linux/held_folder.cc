// A folder the run makes in a volume's root and does all its work in by descriptor: its files
// are made with openat on it and removed with unlinkat on it, and the folder itself is found
// for its removal by its identity, not by its name. A link put at the folder's name, or the
// folder moved elsewhere on the volume, then leads no file of the run anywhere else.

#include "platform/linux/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/failure.h"
#include "base/win_path.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/path_map.h"
#include "platform/linux/unique_fd.h"
#include "platform/linux/volume_file.h"

namespace tmnv::platform::linux_impl {
namespace {

// Deeper than anything the run makes; a tree that goes on is not the run's.
constexpr int kMostLevels = 64;

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes everything in the folder `dir_fd` by descriptor: links and files themselves, folders
// of the same volume with what they hold. Another volume's root inside fails (EBUSY).
void EmptyFolder(int dir_fd, const std::string& path, int level) {
  if (level > kMostLevels) ThrowLastError(ELOOP, "delete folder", path);
  UniqueFd copy(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) ThrowLastError(errno, "delete folder", path);
  UniqueDir dir(::fdopendir(copy.get()));
  if (!dir) ThrowLastError(errno, "delete folder", path);
  copy.release();
  struct stat self {};
  if (::fstat(dir_fd, &self) != 0) ThrowLastError(errno, "delete folder", path);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) ThrowLastError(errno, "delete folder", path);
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::string child_path = PathJoin(path, name);
    if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) ThrowLastError(errno, "delete folder", child_path);
    UniqueFd child(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) ThrowLastError(errno, "delete folder", child_path);
    struct stat st {};
    if (::fstat(child.get(), &st) != 0) ThrowLastError(errno, "delete folder", child_path);
    if (st.st_dev != self.st_dev) ThrowLastError(EBUSY, "delete folder", child_path);
    EmptyFolder(child.get(), child_path, level + 1);
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      ThrowLastError(errno, "delete folder", child_path);
    }
  }
}

// Removes the empty folder `held` from the folder `parent_fd` when an entry there is it.
// True when it was found there (and removed).
bool RemoveFrom(int parent_fd, const char* name, const struct stat& held,
                const std::string& path) {
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !SameEntry(st, held)) {
    return false;
  }
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) ThrowLastError(errno, "delete folder", path);
  return true;
}

class LinuxHeldFolder final : public HeldFolder {
 public:
  // `root_linux`: the root's Linux folder, only for the figures of a refused new file (asked of
  // the root, whatever the folder's name holds by now).
  LinuxHeldFolder(UniqueFd root, UniqueFd folder, std::string path, std::string name,
                  std::string root_linux, std::string volume)
      : root_(std::move(root)),
        folder_(std::move(folder)),
        path_(std::move(path)),
        name_(std::move(name)),
        root_linux_(std::move(root_linux)),
        volume_(std::move(volume)) {}

  const std::string& Path() const override { return path_; }

  std::unique_ptr<VolumeFile> CreateFillFile(std::string_view name) override {
    const std::string path = PathJoin(path_, name);
    UniqueFd fd = OpenLockedAt(folder_.get(), OneName(name, "create file", path), path,
                               O_RDWR | O_CREAT | O_EXCL, "create file", root_linux_);
    return MakeVolumeFile(std::move(fd), path, /*write_through=*/true, volume_);
  }

  void DeleteTree() override {
    EmptyFolder(folder_.get(), path_, 0);
    struct stat held {};
    if (::fstat(folder_.get(), &held) != 0) ThrowLastError(errno, "delete folder", path_);
    if (RemoveFrom(root_.get(), name_.c_str(), held, path_)) return;
    // Moved away from its name: the folder that holds it now is its "..", on the same volume.
    UniqueFd parent(::openat(folder_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) ThrowLastError(errno, "delete folder", path_);
    UniqueFd copy(::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueDir dir(copy ? ::fdopendir(copy.get()) : nullptr);
    if (!dir) ThrowLastError(errno, "delete folder", path_);
    copy.release();
    while (const dirent* entry = ::readdir(dir.get())) {
      if (entry->d_ino != held.st_ino) continue;
      if (RemoveFrom(parent.get(), entry->d_name, held, path_)) return;
    }
    ThrowChanged("delete folder", path_);
  }

 private:
  UniqueFd root_;
  UniqueFd folder_;
  std::string path_;
  std::string name_;
  std::string root_linux_;
  std::string volume_;
};

}  // namespace

std::unique_ptr<HeldFolder> CreateHeldVolumeFolder(const std::string& root,
                                                   const std::string& root_linux,
                                                   const std::string& volume,
                                                   std::string_view name) {
  const std::string path = PathJoin(root, name);
  const std::string real = OneName(name, "create folder", path);
  // The root as the drive mapping names it (the operator's own setting, a link allowed).
  UniqueFd root_fd(::open(root_linux.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) ThrowLastError(errno, "create folder", path, root_linux);
  // A folder of the root's volume right below the root: nothing made in it can land elsewhere.
  UniqueFd folder = MakeSubfolderAt(root_fd.get(), real, 0700, path);
  // The hold another run's sweep passes over; the descriptor holds the folder for this run in
  // any case, so a hold taken already elsewhere changes nothing here.
  while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
  }
  return std::make_unique<LinuxHeldFolder>(std::move(root_fd), std::move(folder), path, real,
                                           root_linux, volume);
}

}  // namespace tmnv::platform::linux_impl
