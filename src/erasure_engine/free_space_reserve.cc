/*
 * Decides how many bytes to keep free for the running system on a volume, and reads how many bytes
 * a volume has free. The one-argument BytesFor first compares the volume with the root of the
 * system folder as normalized text, and only when that gives 0 asks the volume layer whether both
 * name one volume. FreeBytes turns argument, input/output and access-denied failures into no
 * value.
 */
#include "erasure_engine/free_space_reserve.h"

#include "base/failure.h"
#include "base/text.h"
#include "base/win_path.h"
#include "platform/platform.h"
#include "platform/system_info.h"
#include "platform/volumes.h"

namespace tmnv {
namespace {

std::string NormalizeRoot(const std::string& text) {
  std::string s = TrimWhiteSpace(text);
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

int64_t FreeSpaceReserve::BytesFor(const std::string& volume) {
  const std::string system_folder = platform::System().SystemDirectory();
  const std::optional<std::string> root = PathRoot(system_folder);
  const int64_t bytes = BytesFor(volume, root.value_or(std::string()));
  // When PathRoot gives none, the comparison runs against an empty root and gives 0, so the
  // volume-layer check decides.
  if (bytes > 0 || IsNullOrWhiteSpace(volume) || IsNullOrWhiteSpace(system_folder)) return bytes;
  // The two may name one volume in different forms (a drive and a path below a mount point):
  // then the volume layer tells.
  return platform::VolumeIo().SameVolume(volume, system_folder) ? kReserveBytes : 0;
}

int64_t FreeSpaceReserve::BytesFor(const std::string& volume, const std::string& windows_root) {
  if (IsNullOrWhiteSpace(volume) || IsNullOrWhiteSpace(windows_root)) return 0;
  return NormalizeRoot(volume) == NormalizeRoot(windows_root) ? kReserveBytes : 0;
}

std::optional<int64_t> FreeSpaceReserve::FreeBytes(const std::string& volume) {
  try {
    return platform::VolumeIo().GetDiskFreeSpaceEx(volume).available_bytes;
  } catch (const Failure& f) {
    if (f.Is(FailureKind::kArgument) || f.Is(FailureKind::kIo) ||
        f.Is(FailureKind::kAccessDenied)) {
      return std::nullopt;
    }
    // Any other kind of failure propagates to the caller.
    throw;
  }
}

}  // namespace tmnv
