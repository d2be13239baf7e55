#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tmnv {

// The space kept free for Windows on the volume of the running system, so that filling that
// volume never leaves the running system without room. Shared by the free-cluster and record
// phases.
class FreeSpaceReserve {
 public:
  FreeSpaceReserve() = delete;

  static constexpr int64_t kReserveBytes = 67108864;  // 64 MiB

  // The reserve for a volume: 64 MiB when it is the running system's volume (the root of its
  // system folder, or a volume the platform finds to be the same one), else 0.
  static int64_t BytesFor(const std::string& volume);
  // The same against a given Windows root: 64 MiB when both name the same root (white space,
  // trailing separators and letter case do not count), else 0; 0 when either is blank.
  static int64_t BytesFor(const std::string& volume, const std::string& windows_root);

  // The bytes free for the caller on the volume, or none when the volume cannot tell
  // (argument, input/output and access-denied failures).
  static std::optional<int64_t> FreeBytes(const std::string& volume);
};

}  // namespace tmnv
