#include "base/win_path.h"

#include "base/text.h"

namespace tmnv {

std::string PathJoin(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  std::string out(left);
  // A Linux path ("/mnt/win") stays one: "/" joins its names, as a backslash joins Windows
  // ones, so that the volume a walk starts from is found in it (FileSystem::VolumeRootOf).
  if (!IsPathSeparator(out.back())) out.push_back(IsLinuxPath(left) ? '/' : '\\');
  out += right;
  return out;
}

std::optional<std::string> PathRoot(std::string_view path) {
  if (IsNullOrWhiteSpace(path)) return std::nullopt;
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') {
    if (path.size() >= 3 && IsPathSeparator(path[2])) return std::string(path.substr(0, 3));
    return std::string(path.substr(0, 2));
  }
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
    // \\server\share: the root runs to the separator after the share name.
    size_t server_end = 2;
    while (server_end < path.size() && !IsPathSeparator(path[server_end])) ++server_end;
    if (server_end >= path.size()) return std::string(path);
    size_t share_end = server_end + 1;
    while (share_end < path.size() && !IsPathSeparator(path[share_end])) ++share_end;
    return std::string(path.substr(0, share_end));
  }
  if (IsPathSeparator(path[0])) return std::string(path.substr(0, 1));
  return std::string();
}

bool IsLinuxPath(std::string_view path) {
  return !path.empty() && path[0] == '/' && (path.size() == 1 || path[1] != '/');
}

bool IsFullyQualified(std::string_view path) {
  if (path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == ':' && IsPathSeparator(path[2])) return true;
  if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) return true;
  return !path.empty() && path[0] == '/';
}

std::string_view PathFileName(std::string_view path) {
  const size_t pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::string_view PathDirectory(std::string_view path) {
  const size_t pos = path.find_last_of("\\/");
  return pos == std::string_view::npos ? std::string_view() : path.substr(0, pos);
}

}  // namespace tmnv
