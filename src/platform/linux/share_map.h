#pragma once

#include <optional>
#include <string>
#include <string_view>

// The shares the network layer has connected, and where the file layer finds them.
//
// A Windows share path \\server\share\folder has no Linux meaning of its own. The network
// layer mounts each share it connects in a folder of its own and records it here; the file
// layer maps a share path to that folder, and treats the share path of a share that is not
// connected as a path that does not exist (as Windows does for a share it cannot reach).
// Server and share names are matched without regard to case, as Windows matches them.
namespace tmnv::platform::linux_impl {

// Records that `share_root` (\\server\share) is reachable at the Linux folder `local_folder`.
void AddShareMount(std::string_view share_root, std::string local_folder);

// The Linux folder of a connected share root, or none.
std::optional<std::string> ShareMountOf(std::string_view share_root);

// The Linux path of a share path (\\server\share\rest, either separator), or none when the
// path is no share path or its share is not connected.
std::optional<std::string> MapSharePath(std::string_view path);

}  // namespace tmnv::platform::linux_impl
