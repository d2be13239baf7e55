#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/failure.h"
#include "erasure_engine/erase_methods.h"
#include "erasure_engine/progress.h"

namespace tmnv {

// Overwrites the cluster tips of every data stream on an NTFS volume. One wiper serves one
// call of WipeClusterTips; the engine's entry reads its stop flag, failure and counters after
// the call.
class ClusterTipWiper {
 public:
  ClusterTipWiper() = default;
  virtual ~ClusterTipWiper() = default;
  ClusterTipWiper(const ClusterTipWiper&) = delete;
  ClusterTipWiper& operator=(const ClusterTipWiper&) = delete;

  // Runs the phase's work below the volume root with every pass; true when the wipe succeeded.
  // A stop asked by the callback sets `Cancelled`; a failure that ended the wipe is kept in
  // `Failure`.
  virtual bool WipeClusterTips(const std::string& volume_root, const FillMethodList& passes,
                               const EraseProgressCallback& callback);

  // Sends one event; a callback that fails is logged ("... cluster tip wipe progress") and
  // counts as a stop.
  static bool InvokeCallback(const EraseProgressCallback& callback, const EraseProgressData& event);

  // The Windows error code an error event carries for a failure (0 for none), first rule that
  // applies: the code of a Windows-error failure, 5 for access denied, the lower half of a
  // 0x8007xxxx HRESULT, else 0.
  static int32_t GetWin32Error(const tmnv::Failure* failure);

  std::shared_ptr<const tmnv::Failure> Failure;
  int64_t BytesWiped = 0;
  int32_t FilesTotal = 0;
  int32_t FilesWiped = 0;
  int32_t FilesSkipped = 0;
  int32_t FilesFailed = 0;
  bool Cancelled = false;
};

}  // namespace tmnv
