#include "erasure_engine/cluster_tip_wiper.h"

// The cluster-tip work is not built yet. Until it is, the phase fails openly on NTFS instead of
// claiming tips it never wrote; on every other file system the entry never calls it.
namespace tmnv {

bool ClusterTipWiper::WipeClusterTips(const std::string& /*volume_root*/,
                                      const FillMethodList& /*passes*/,
                                      const EraseProgressCallback& /*callback*/) {
  Failure = std::make_shared<const tmnv::Failure>(
      FailureKind::kNotSupported, "Cluster tips are not overwritten by this build.");
  return false;
}

}  // namespace tmnv
