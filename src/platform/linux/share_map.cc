/*
 * Holds a process-wide list of share mounts behind one mutex; AddShareMount appends under it and
 * ShareMounts returns a copy, so callers never see the list change.
 */
#include "platform/linux/share_map.h"

#include <mutex>

namespace tmnv::platform::linux_impl {
namespace {

std::mutex g_mutex;

std::vector<ShareMount>& Mounts() {
  static std::vector<ShareMount> mounts;
  return mounts;
}

}  // namespace

void AddShareMount(std::string_view root, std::string folder) {
  std::string normal;
  // Forward slashes become backslashes: //server/share is stored as \\server\share.
  for (char c : root) normal.push_back(c == '/' ? '\\' : c);
  std::lock_guard lock(g_mutex);
  Mounts().push_back(ShareMount{std::move(normal), std::move(folder)});
}

std::vector<ShareMount> ShareMounts() {
  std::lock_guard lock(g_mutex);
  return Mounts();
}

}  // namespace tmnv::platform::linux_impl
