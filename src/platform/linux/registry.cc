#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/failure.h"
#include "base/text.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/path_map.h"

// Linux has no registry. The local machine's registry is stood in for by the folder tree named
// by TMNV_REGISTRY: key `A\B\C` is the folder <root>/A/B/C (each name matched without regard to
// case, as registry names are), a REG_SZ value `Name` is the file "Name.sz" holding UTF-8 text
// (its bytes as they are), a REG_DWORD value is the file "Name.dword" holding the number in
// decimal. Without the variable the registry is empty: every key is missing, which is the
// picture of a machine that is not in the recovery environment.
namespace tmnv::platform::linux_impl {
namespace {

constexpr char kSzSuffix[] = ".sz";
constexpr char kDwordSuffix[] = ".dword";

[[noreturn]] void ThrowRefused() {
  throw Failure(FailureKind::kSecurity, "Requested registry access is not allowed.");
}

// The entry of `folder` whose name equals `name` without regard to case (an exact match wins);
// none when there is none. A folder that cannot be read is refused access to the key.
std::optional<std::string> FindEntry(const std::string& folder, std::string_view name,
                                     bool want_folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == EACCES || errno == EPERM) ThrowRefused();
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == ".." || !EqualsIgnoreCaseAscii(entry_name, name)) {
      continue;
    }
    struct stat st {};
    const std::string full = folder + "/" + std::string(entry_name);
    if (::stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != want_folder) continue;
    if (entry_name == name) {
      found = full;
      break;
    }
    if (!found) found = full;
  }
  ::closedir(dir);
  return found;
}

class LinuxRegistryKey final : public RegistryKey {
 public:
  LinuxRegistryKey(std::string folder, std::string name, bool writable)
      : folder_(std::move(folder)), name_(std::move(name)), writable_(writable) {}

  std::optional<std::string> GetString(const std::string& name) override {
    RefuseNul(name, "read value");
    const std::optional<std::string> file = FindEntry(folder_, name + kSzSuffix, false);
    if (!file) return std::nullopt;
    return ReadValue(*file);
  }

  std::optional<uint32_t> GetDword(const std::string& name) override {
    RefuseNul(name, "read value");
    const std::optional<std::string> file = FindEntry(folder_, name + kDwordSuffix, false);
    if (!file) return std::nullopt;
    const std::string text = TrimWhiteSpace(ReadValue(*file));
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text that is no 32-bit number is no REG_DWORD value.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
    return value;
  }

  void SetDword(const std::string& name, uint32_t value) override {
    const std::string display = name_ + "\\" + name;
    // The value is a file of its own in the key's folder: a name that would be cut short or
    // lead into another folder is no name of this key.
    RefuseNul(display, "set value");
    if (name.find('/') != std::string::npos) {
      throw FailureFromWin32(win32::kInvalidName,
                             Win32ErrorText(win32::kInvalidName) + " (set value, " + display + ")");
    }
    if (!writable_) {
      throw FailureFromWin32(win32::kAccessDenied, Win32ErrorText(win32::kAccessDenied) +
                                                       " (set value, " + display + ")");
    }
    const std::string path = FindEntry(folder_, name + kDwordSuffix, false)
                                 .value_or(folder_ + "/" + name + kDwordSuffix);
    const std::string text = std::to_string(value);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) ThrowLastError(errno, "set value", display);
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int write_err = errno;
    if (::close(fd) != 0 && written == static_cast<ssize_t>(text.size())) {
      ThrowLastError(errno, "set value", display);
    }
    if (written != static_cast<ssize_t>(text.size())) {
      ThrowLastError(written < 0 ? write_err : EIO, "set value", display);
    }
    // A value has one type: a text value of the same name is replaced by the number.
    if (const std::optional<std::string> sz = FindEntry(folder_, name + kSzSuffix, false)) {
      ::unlink(sz->c_str());
    }
  }

 private:
  std::string ReadValue(const std::string& file) const {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowLastError(errno, "read value", name_);
    std::string content;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        ThrowLastError(err, "read value", name_);
      }
      if (n == 0) break;
      content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
  }

  std::string folder_;
  std::string name_;
  bool writable_;
};

class LinuxRegistryImpl final : public Registry {
 public:
  std::unique_ptr<RegistryKey> OpenLocalMachineKey(const std::string& subkey,
                                                   uint32_t access) override {
    RefuseNul(subkey, "open key");
    const char* root = std::getenv("TMNV_REGISTRY");
    if (root == nullptr || *root == '\0') return nullptr;
    std::string folder = root;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    size_t pos = 0;
    while (pos <= subkey.size()) {
      size_t end = subkey.find('\\', pos);
      if (end == std::string::npos) end = subkey.size();
      const std::string_view part = std::string_view(subkey).substr(pos, end - pos);
      pos = end + 1;
      if (part.empty()) continue;
      std::optional<std::string> next = FindEntry(folder, part, true);
      if (!next) return nullptr;
      folder = std::move(*next);
    }
    // The key itself must be readable, and writable when write access is asked for.
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) ThrowRefused();
    ::closedir(dir);
    // KEY_SET_VALUE (0x2) is the right that writing values needs.
    const bool writable = (access & 0x2u) != 0;
    if (writable && ::access(folder.c_str(), W_OK) != 0) ThrowRefused();
    return std::make_unique<LinuxRegistryKey>(folder, subkey, writable);
  }
};

}  // namespace

Registry* LinuxRegistry() {
  static LinuxRegistryImpl registry;
  return &registry;
}

}  // namespace tmnv::platform::linux_impl
