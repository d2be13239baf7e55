#pragma once

#include <memory>
#include <string>

#include "erasure_engine/cluster_tip_wiper.h"
#include "erasure_engine/fill_patterns.h"
#include "module_log/module_log.h"

namespace tmnv::testing {

// One pass of 0xA5 over the cluster tips of the volume `root`, its lines written to `log`;
// what WipeClusterTips answers.
inline bool WipeTipsOnce(const std::string& root, ModuleLog& log) {
  Internals::SetLog(&log);
  ClusterTipWiper wiper;
  FillMethodList passes;
  passes.push_back(std::make_unique<FillChar>(uint8_t{0xA5}));
  const bool wiped =
      wiper.WipeClusterTips(root, passes, [](const EraseProgressData&) { return true; });
  Internals::SetLog(nullptr);
  return wiped;
}

}  // namespace tmnv::testing
