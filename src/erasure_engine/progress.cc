#include "erasure_engine/progress.h"

#include <cmath>
#include <limits>

namespace tmnv {

std::string EnumName(EraseProgressData::ProcessingStep step) {
  using Step = EraseProgressData::ProcessingStep;
  switch (step) {
    case Step::Enumerating: return "Enumerating";
    case Step::Started: return "Started";
    case Step::Progress: return "Progress";
    case Step::Finished: return "Finished";
  }
  return std::to_string(static_cast<int32_t>(step));
}

std::string EnumName(EraseProgressData::FreeSpacePhase phase) {
  using Phase = EraseProgressData::FreeSpacePhase;
  switch (phase) {
    case Phase::None: return "None";
    case Phase::ClusterTips: return "ClusterTips";
    case Phase::FreeSpace: return "FreeSpace";
    case Phase::FileSystemRecords: return "FileSystemRecords";
  }
  return std::to_string(static_cast<int32_t>(phase));
}

int32_t ToPercent(double value) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  if (std::isnan(value)) return 0;
  // Out-of-range conversions are undefined in C++, so the ends are handled before the cast.
  if (value >= 2147483648.0) return kMax;
  if (value <= -2147483648.0) return kMin;
  return static_cast<int32_t>(value);
}

int32_t CapToInt32(int64_t value) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value > kMax ? kMax : value);
}

}  // namespace tmnv
