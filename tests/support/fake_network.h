#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "platform/network.h"

namespace tmnv::testing {

// A network whose connection calls return scripted codes and are recorded. The share's folder
// is whatever the test puts into its file system under the share path: the fake connects no
// folder by itself (so "connected, but the folder cannot be reached" is the default).
class FakeNetwork final : public platform::Network {
 public:
  struct Call {
    std::string share_path;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };

  // Codes of the next calls, in order; once they are used up every call gets `default_code`.
  std::deque<int32_t> codes;
  int32_t default_code = win32::kBadNetPath;
  // Called for each call that returns 0, with the share path (tests make the folder appear).
  std::function<void(const std::string&)> on_connected;
  std::vector<Call> calls;

  platform::ShareConnection Connect(const std::string& share_path,
                                    const std::optional<std::string>& user,
                                    const std::optional<std::string>& password) override;
};

}  // namespace tmnv::testing
