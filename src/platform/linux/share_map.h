#pragma once

#include <string>
#include <string_view>
#include <vector>

// The shares the network layer has connected in this process.
//
// A Windows share path \\server\share\folder has no Linux meaning of its own. The network
// layer mounts each share it connects in a folder of its own and records it here; the drive
// map (path_map.h) takes these records as share roots beside those of TMNV_DRIVES, so the
// file layer reaches \\server\share\... through the mount folder, and a share that is not
// connected stays a path that does not exist (as Windows treats a share it cannot reach).
namespace tmnv::platform::linux_impl {

struct ShareMount {
  std::string root;    // \\server\share
  std::string folder;  // the Linux folder it is mounted on
};

// Records that `root` (\\server\share) is reachable at the Linux folder `folder`.
void AddShareMount(std::string_view root, std::string folder);

// Every share connected so far, in the order connected.
std::vector<ShareMount> ShareMounts();

}  // namespace tmnv::platform::linux_impl
