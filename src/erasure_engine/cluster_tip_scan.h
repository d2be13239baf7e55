#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Values the cluster-tip scan and skip rules share (the operations are ClusterTipWiper's).
namespace tmnv::cluster_tip_scan {

// At most one scan event per interval: 2 seconds in 100 ns ticks.
inline constexpr int64_t kScanEventInterval = 20'000'000;

// The full form of a Windows-form path, worked out as text: "." and ".." resolved, "/" made
// "\"; a Linux path ("/...") keeps its slashes. None for a path that names no fixed place.
std::optional<std::string> FullPath(std::string_view path);

}  // namespace tmnv::cluster_tip_scan
