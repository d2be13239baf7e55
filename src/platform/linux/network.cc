#include "platform/network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/failure.h"
#include "base/text.h"
#include "base/win_path.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/path_map.h"
#include "platform/linux/share_map.h"

// A share is connected with a kernel cifs mount in a fresh folder below the temporary folder;
// the file layer then reaches \\server\share through that folder (share_map.h). The password
// travels to the kernel only inside the mount data in this process's memory, which is wiped
// after the call: never on a command line, in a file, in the environment or in a log. A
// kernel without cifs refuses the mount, and the share counts as a network that is not there.
namespace tmnv::platform::linux_impl {
namespace {

constexpr int32_t kUnexpectedNetError = 59;
constexpr size_t kMountDataMax = 4096;

// The Windows error code WNetAddConnection2 gives for the same cause.
int32_t MountErrorCode(int error) {
  switch (error) {
    case ENODEV:  // no cifs in this kernel: no network provider
    case ENETDOWN:
      return win32::kNoNetwork;
    case EACCES:
    case EKEYREJECTED:
    case EKEYEXPIRED:
      return win32::kLogonFailure;
    case EPERM:
      return win32::kAccessDenied;
    case ENOENT:
    case ENXIO:
      return win32::kBadNetName;
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
      return win32::kBadNetPath;
    case EINVAL:
      return win32::kInvalidParameter;
    default:
      return kUnexpectedNetError;
  }
}

// Wipes the mount data (it holds the password) on every way out.
class SecretText {
 public:
  SecretText() { text_.reserve(kMountDataMax); }
  ~SecretText() { explicit_bzero(text_.data(), text_.capacity()); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  std::string& text() { return text_; }

 private:
  std::string text_;
};

class LinuxNetworkImpl final : public Network {
 public:
  ShareConnection Connect(const std::string& share_path, const std::optional<std::string>& user,
                          const std::optional<std::string>& password) override {
    if (share_path.size() < 2 || !IsPathSeparator(share_path[0]) ||
        !IsPathSeparator(share_path[1])) {
      return {win32::kBadNetName, {}};
    }
    // The server name and the share reach the resolver and the kernel as C strings, which
    // U+0000 would cut short: another server than the one named would be asked.
    if (share_path.find('\0') != std::string::npos) return {win32::kInvalidName, {}};
    const std::string root = PathRoot(share_path).value_or(std::string());
    const size_t server_end = root.find_first_of("\\/", 2);
    if (server_end == std::string::npos || server_end == 2 || server_end + 1 >= root.size()) {
      return {win32::kBadNetName, {}};
    }
    // Already reachable (connected earlier, or mapped in TMNV_DRIVES): Windows, too, reports
    // success for a share that is connected already.
    if (std::optional<std::string> folder = MappedFolder(root)) return {0, *folder};
    const std::string server = root.substr(2, server_end - 2);
    const std::string share = root.substr(server_end + 1);

    std::optional<std::string> address = Resolve(server);
    if (!address) return {win32::kBadNetPath, {}};

    SecretText data;
    std::string& options = data.text();
    // Built in place: assigning a new string would swap the reserved buffer for a small one,
    // and the password would then grow through buffers freed unwiped.
    options = "ip=";
    options += *address;
    if (user && !user->empty()) {
      // DOMAIN\user is how Windows names a domain account; cifs takes the two apart.
      std::string_view name = *user;
      const size_t slash = name.find('\\');
      if (slash != std::string_view::npos) {
        if (!AppendOption(options, "domain", name.substr(0, slash))) return BadParameter();
        name.remove_prefix(slash + 1);
      }
      if (!AppendOption(options, "username", name)) return BadParameter();
    }
    if (password) {
      // The kernel takes one page of mount data; a longer one would be cut off silently.
      if (password->find('\0') != std::string::npos ||
          options.size() + 2 * password->size() + 16 > kMountDataMax) {
        return BadParameter();
      }
      options += ",password=";
      // A comma ends an option; inside the password cifs reads a doubled comma as one.
      for (char c : *password) {
        options.push_back(c);
        if (c == ',') options.push_back(',');
      }
    }
    if (options.size() >= kMountDataMax) return BadParameter();

    std::string folder = TempRoot() + "/tmnv-share-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
      return {static_cast<int32_t>(Win32CodeForErrno(errno)), {}};
    }
    const std::string source = "//" + server + "/" + share;
    const int rc = mount(source.c_str(), folder.c_str(), "cifs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                         options.c_str());
    const int error = errno;
    if (rc != 0) {
      rmdir(folder.c_str());
      return {MountErrorCode(error), {}};
    }
    AddShareMount(root, folder);
    return {0, folder};
  }

 private:
  static std::optional<std::string> MappedFolder(const std::string& root) {
    std::string wanted = root;
    for (char& c : wanted) {
      if (c == '/') c = '\\';
    }
    const DriveMap map = DriveMap::FromEnvironment();
    for (const DriveMap::Entry& entry : map.Entries()) {
      if (EqualsIgnoreCaseAscii(entry.root, wanted)) return entry.folder;
    }
    return std::nullopt;
  }

  static ShareConnection BadParameter() { return {win32::kInvalidParameter, {}}; }

  // A user or domain name goes into the mount data as it is; one that would break the
  // option list cannot be handed over.
  static bool AppendOption(std::string& options, std::string_view key, std::string_view value) {
    if (value.find_first_of(std::string_view(",\0", 2)) != std::string_view::npos) return false;
    options += ',';
    options += key;
    options += '=';
    options += value;
    return true;
  }

  static std::optional<std::string> Resolve(const std::string& server) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(server.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (found->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    } else if (found->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
    }
    const bool ok =
        raw != nullptr && inet_ntop(found->ai_family, raw, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    if (!ok) return std::nullopt;
    return std::string(text);
  }

  static std::string TempRoot() {
    const char* tmp = getenv("TMPDIR");
    return (tmp != nullptr && tmp[0] == '/') ? std::string(tmp) : std::string("/tmp");
  }
};

}  // namespace

Network* LinuxNetwork() {
  static LinuxNetworkImpl network;
  return &network;
}

}  // namespace tmnv::platform::linux_impl
