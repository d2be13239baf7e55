/*
 * Records each Connect call and takes the next queued code, or default_code once the queue is
 * empty. Only on code 0 does it run on_connected and return the share path as the connection.
 */
#include "support/fake_network.h"

namespace tmnv::testing {

platform::ShareConnection FakeNetwork::Connect(const std::string& share_path,
                                               const std::optional<std::string>& user,
                                               const std::optional<std::string>& password) {
  calls.push_back({share_path, user, password});
  int32_t code = default_code;
  if (!codes.empty()) {
    code = codes.front();
    codes.pop_front();
  }
  if (code != 0) return {code, {}};
  if (on_connected) on_connected(share_path);
  return {0, share_path};
}

}  // namespace tmnv::testing
