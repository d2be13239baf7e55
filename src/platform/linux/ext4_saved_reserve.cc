#include "platform/linux/ext4_saved_reserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/linux/ext4_knob.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

constexpr char kSavedAttribute[] = "trusted.tmnv.reserve";
constexpr std::string_view kSavedPrefix = ".tmnv_reserved_clusters_";

// The attribute of a held file or folder as "<value> <tag>"; empty when it is too long to be
// one this program wrote, none when there is none.
std::optional<std::string> Attribute(int fd) {
  char text[128];
  const ssize_t got = ::fgetxattr(fd, kSavedAttribute, text, sizeof text);
  if (got >= 0) return std::string(text, static_cast<size_t>(got));
  if (errno == ERANGE) return std::string();
  return std::nullopt;
}

// The value of an attribute when it was saved for the knob of `tag`.
std::optional<uint64_t> ValueFor(std::string_view held, const std::optional<std::string>& tag) {
  const size_t blank = held.find(' ');
  if (!tag || blank == std::string_view::npos || held.substr(blank + 1) != *tag) {
    return std::nullopt;
  }
  return ParseCount(held.substr(0, blank));
}

std::string Because(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

FoundReserve ResolveSavedReserve(uint64_t knob, std::optional<uint64_t> saved,
                                 std::optional<uint64_t> most,
                                 const std::function<bool(uint64_t)>& put_back) {
  if (knob != 0) return {knob, true};
  if (!saved || !most) return {0, false};
  const uint64_t value = std::min(*saved, *most);
  if (value == 0 || !put_back(value)) return {0, false};
  return {value, true};
}

SavedReserve ReadSavedReserve(int root_fd, const std::optional<std::string>& tag) {
  SavedReserve saved;
  if (const std::optional<std::string> held = Attribute(root_fd)) {
    saved.on_root = true;
    saved.value = ValueFor(*held, tag);
  }
  // A listing of its own: the held root's position is never moved.
  UniqueFd copy(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueDir listing(copy ? ::fdopendir(copy.get()) : nullptr);
  if (!listing) return saved;
  copy.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kSavedPrefix) || entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) {
      names.emplace_back(name);
    }
  }
  for (const std::string& name : names) {
    const bool named = name.starts_with(kSavedPrefix);
    // Only an empty regular file of this user can be one this program made; anybody else's
    // entry is none of its business.
    struct stat st {};
    if (::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::optional<std::string> held;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size == 0) {
      const UniqueFd fd(::openat(root_fd, name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_NOATIME |
                                     O_CLOEXEC));
      struct stat own {};
      if (fd && ::fstat(fd.get(), &own) == 0 && own.st_ino == st.st_ino) held = Attribute(fd.get());
    }
    if (!held) {
      if (named) saved.passed_over.push_back(name);
      continue;
    }
    saved.files.push_back({name, st.st_ino});
    if (!saved.value) saved.value = ValueFor(*held, tag);
  }
  return saved;
}

std::vector<std::string> RemoveSavedReserve(int root_fd, const SavedReserve& saved) {
  std::vector<std::string> left;
  if (saved.on_root && ::fremovexattr(root_fd, kSavedAttribute) != 0 && errno != ENODATA) {
    left.push_back(Because(
        "the value of the held-back clusters that an earlier run kept on the volume root stays",
        errno));
  }
  for (const SavedFile& file : saved.files) {
    const std::string what = "the file " + file.name +
                             ", in which an earlier run kept the value of the held-back clusters,";
    struct stat st {};
    if (::fstatat(root_fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_ino != file.inode) {
      left.push_back(what + " was moved meanwhile and stays");
    } else if (::unlinkat(root_fd, file.name.c_str(), 0) != 0) {
      left.push_back(Because(what + " stays", errno));
    }
  }
  return left;
}

std::optional<std::string> SaveReserve(int root_fd, uint64_t value, const std::string& tag) {
  const std::string text = std::to_string(value) + " " + tag;
  // Not synced: the value serves only in this boot (its tag names the boot), and in it the
  // next run reads the kernel's own copy of the root.
  if (::fsetxattr(root_fd, kSavedAttribute, text.data(), text.size(), 0) == 0) {
    return std::nullopt;
  }
  return Because("the volume root takes no attribute", errno);
}

void ForgetReserve(int root_fd) { ::fremovexattr(root_fd, kSavedAttribute); }

}  // namespace tmnv::platform::linux_impl
