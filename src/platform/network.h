#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tmnv::platform {

// The outcome of one connection call: the Windows error code (0 when connected) and, when
// connected, the local folder the operating system reaches the share through. Code above this
// layer keeps using the share path itself (\\server\share\...); the file layer maps it.
struct ShareConnection {
  int32_t error = 0;
  std::string local_path;
};

// Windows file shares. Not thread-safe: the run connects from its one thread.
//
// A connection is deviceless (no drive letter), is not remembered for later logons, asks the
// user for nothing, and stays up until the process's session ends: the module never cancels
// it. The user name and the password are handed to the operating system in memory only; no
// implementation writes them to a file, a command line, the environment or a log.
class Network {
 public:
  virtual ~Network() = default;
  Network() = default;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Connects `share_path` (\\server\share, possibly followed by folders below the share).
  // `user` none: the module's own user context; `password` none: the user's default password,
  // "" an empty password. Never raises for a connection that fails: the result carries the
  // Windows error code (53 no such server, 67 no such share, 1222 no network, 1326 refused
  // credentials, ...). A share that is already connected gives 0 again.
  virtual ShareConnection Connect(const std::string& share_path,
                                  const std::optional<std::string>& user,
                                  const std::optional<std::string>& password) = 0;
};

}  // namespace tmnv::platform
