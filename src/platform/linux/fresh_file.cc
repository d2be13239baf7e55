// A file the run writes as evidence is made whole under a name of its own and only then put in
// place, so that nothing already at the name is ever opened: not a pipe (whose open would wait
// for a reader), not a link (which would carry the bytes wherever it points), and no reader
// ever finds an empty or half-written file under the final name.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/path_map.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {
namespace {

// Room left for the temporary name's own parts within one name of 255 bytes.
constexpr size_t kMostNameBytesKept = 200;
// A temporary name that exists already is another one's; a few fresh names settle it.
constexpr int kNameTries = 8;

std::string TemporaryName(std::string_view name) {
  uint8_t random[8] = {};
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the name is still unique enough with the counter of tries
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string temporary = ".";
  temporary += name.substr(0, kMostNameBytesKept);
  temporary += '.';
  for (const uint8_t byte : random) {
    temporary += kHex[byte >> 4];
    temporary += kHex[byte & 0xF];
  }
  temporary += ".tmp";
  return temporary;
}

// Removes the temporary file when the write does not get as far as the rename.
class TemporaryEntry {
 public:
  TemporaryEntry(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  ~TemporaryEntry() {
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;
  const std::string& name() const { return name_; }
  void Keep() { name_.clear(); }

 private:
  int dir_fd_;
  std::string name_;
};

// Writes all bytes to `file`, forces them to the device and closes it. The bytes reach the
// device before the name does: a power loss leaves the old file or the whole new one, never a
// name with nothing behind it.
void WriteAndClose(UniqueFd& file, std::string_view bytes, const std::string& path) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowLastError(errno, "write", path);
    if (n == 0) ThrowLastError(EIO, "write", path);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(file.get()) != 0) ThrowLastError(errno, "flush", path);
  if (::close(file.release()) != 0 && errno != EINTR) ThrowLastError(errno, "close", path);
}

// Gives the unnamed file `file` the name `name` in `dir_fd`. False (errno set) when it cannot:
// EEXIST when an entry stands at the name already.
bool LinkUnnamed(const UniqueFd& file, int dir_fd, const std::string& name) {
  // The descriptor itself needs CAP_DAC_READ_SEARCH; its /proc name serves any user.
  if (::linkat(file.get(), "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  return ::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The write of WriteFreshFileAt through a file that has no name until it is whole: made with
// O_TMPFILE in the held folder, written and flushed, then linked in. A process killed on the
// way leaves nothing named behind: the file goes with its last descriptor. Where an entry
// stands at the name already, the whole file is linked under a temporary name and renamed
// over it, which replaces the entry in one step. False where the file system makes no unnamed
// files (ntfs-3g, as FUSE generally) or the file cannot be linked from its descriptor (no
// /proc): the caller then writes under a temporary name, which a kill can leave behind.
bool WriteUnnamedFileAt(int dir_fd, const std::string& name, const std::string& path,
                        std::string_view bytes) {
  UniqueFd file(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (!file) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    ThrowLastError(errno, "write", path);
  }
  // A second descriptor keeps the file for the link past the close that ends the write.
  UniqueFd linkable(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (!linkable) ThrowLastError(errno, "write", path);
  WriteAndClose(file, bytes, path);
  if (!LinkUnnamed(linkable, dir_fd, name)) {
    if (errno != EEXIST) return false;
    std::string temporary;
    bool linked = false;
    for (int attempt = 0; !linked && attempt < kNameTries; ++attempt) {
      temporary = TemporaryName(name);
      linked = LinkUnnamed(linkable, dir_fd, temporary);
      if (!linked && errno != EEXIST) ThrowLastError(errno, "write", path);
    }
    if (!linked) ThrowLastError(EEXIST, "write", path);
    TemporaryEntry entry(dir_fd, temporary);
    // A pipe, link or file at the name is replaced as an entry, never opened or followed.
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
      ThrowLastError(errno, "write", path);
    }
    entry.Keep();
  }
  ::fsync(dir_fd);
  return true;
}

}  // namespace

void WriteFreshFile(const std::string& path, const std::string& linux_path,
                    std::string_view bytes) {
  const size_t slash = linux_path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : linux_path.substr(0, slash));
  const std::string name = slash == std::string::npos ? linux_path : linux_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") ThrowLastError(EISDIR, "write", path);

  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) ThrowLastError(errno, "write", path, linux_path);
  WriteFreshFileAt(dir.get(), name, path, bytes);
}

void WriteFreshFileAt(int dir_fd, std::string_view given_name, const std::string& path,
                      std::string_view bytes) {
  const std::string name = OneName(given_name, "write", path);
  if (WriteUnnamedFileAt(dir_fd, name, path, bytes)) return;

  UniqueFd file;
  std::string temporary;
  for (int attempt = 0; !file && attempt < kNameTries; ++attempt) {
    temporary = TemporaryName(name);
    file.reset(::openat(dir_fd, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                            O_CLOEXEC,
                        0644));
    if (!file && errno != EEXIST) ThrowLastError(errno, "write", path);
  }
  if (!file) ThrowLastError(EEXIST, "write", path);
  TemporaryEntry entry(dir_fd, temporary);
  // Locked until it has its name: a run that removes the temporary files an interrupted run
  // left beside its evidence passes over one that a running run is still writing.
  const UniqueFd locked(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (locked) ::flock(locked.get(), LOCK_EX | LOCK_NB);

  struct stat st {};
  if (::fstat(file.get(), &st) != 0) ThrowLastError(errno, "write", path);
  // O_EXCL made it; whatever else stands there now is not the run's file.
  if (!S_ISREG(st.st_mode)) ThrowLastError(EACCES, "write, not a regular file", path);
  WriteAndClose(file, bytes, path);

  // A pipe, link or file at the name is replaced as an entry, never opened or followed.
  if (::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
    ThrowLastError(errno, "write", path);
  }
  entry.Keep();
  // The new name itself made durable; a folder that cannot be flushed has it all the same.
  ::fsync(dir_fd);
}

bool IsInterruptedWriteName(std::string_view name) {
  constexpr std::string_view kTail = ".tmp";
  constexpr size_t kHexDigits = 16;
  // "." + at least one byte of the name + "." + the digits + ".tmp"
  if (name.size() < 1 + 1 + 1 + kHexDigits + kTail.size() || name.front() != '.' ||
      name.substr(name.size() - kTail.size()) != kTail) {
    return false;
  }
  const std::string_view digits =
      name.substr(name.size() - kTail.size() - kHexDigits, kHexDigits);
  if (name[name.size() - kTail.size() - kHexDigits - 1] != '.') return false;
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tmnv::platform::linux_impl
