#include "erasure_engine/cluster_tip_wiper.h"

namespace tmnv {

bool ClusterTipWiper::InvokeCallback(const EraseProgressCallback& callback,
                                     const EraseProgressData& event) {
  return SendProgress(callback, event, "Callback threw exception during cluster tip wipe progress");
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
