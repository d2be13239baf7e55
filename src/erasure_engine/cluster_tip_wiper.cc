#include "erasure_engine/cluster_tip_wiper.h"

#include "erasure_engine/engine_log.h"

namespace tmnv {

bool ClusterTipWiper::InvokeCallback(const EraseProgressCallback& callback,
                                     const EraseProgressData& event) {
  if (!callback) return true;
  try {
    return callback(event);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Callback threw exception during cluster tip wipe progress");
    return false;
  }
}

int32_t ClusterTipWiper::GetWin32Error(const tmnv::Failure* failure) {
  if (failure == nullptr) return 0;
  if (failure->Kind() == FailureKind::kWindowsError) {
    if (const auto* windows = dynamic_cast<const WindowsErrorFailure*>(failure)) {
      return static_cast<int32_t>(windows->Code());
    }
  }
  if (failure->Kind() == FailureKind::kAccessDenied) return 5;
  // The rules apply in order, so a plain argument failure (0x80070057) gives 87 here.
  if ((failure->HResult() & 0xFFFF0000u) == 0x80070000u) {
    return static_cast<int32_t>(failure->HResult() & 0xFFFFu);
  }
  return 0;
}

}  // namespace tmnv
