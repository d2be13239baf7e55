#include "platform/linux/share_map.h"

#include <map>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "base/win_path.h"

namespace tmnv::platform::linux_impl {
namespace {

std::mutex g_mutex;

std::map<std::string, std::string>& Mounts() {
  static std::map<std::string, std::string> mounts;
  return mounts;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

// \\server\share in one spelling: backslashes, ASCII lower case.
std::string Key(std::string_view share_root) {
  std::string key = ToLowerAscii(share_root);
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  return key;
}

}  // namespace

void AddShareMount(std::string_view share_root, std::string local_folder) {
  std::lock_guard lock(g_mutex);
  Mounts()[Key(share_root)] = std::move(local_folder);
}

std::optional<std::string> ShareMountOf(std::string_view share_root) {
  std::lock_guard lock(g_mutex);
  const auto it = Mounts().find(Key(share_root));
  if (it == Mounts().end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MapSharePath(std::string_view path) {
  if (path.size() < 2 || !IsSep(path[0]) || !IsSep(path[1])) return std::nullopt;
  const std::optional<std::string> root = PathRoot(path);
  if (!root) return std::nullopt;
  std::optional<std::string> local = ShareMountOf(*root);
  if (!local) return std::nullopt;
  // Windows resolves "." and ".." of a share path without ever leaving the share; so must
  // the mapping, or "\\server\share\..\.." would name folders of this machine.
  std::vector<std::string_view> parts;
  std::string_view rest = path.substr(root->size());
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsSep(rest[end])) ++end;
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string mapped = *local;
  for (std::string_view part : parts) {
    mapped.push_back('/');
    mapped += part;
  }
  return mapped;
}

}  // namespace tmnv::platform::linux_impl
