#include "reset_module/evidence_line.h"

#include "base/failure.h"
#include "base/win_path.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tmnv {
namespace {

constexpr char kFallbackKind[] = "Fallback";

// Why no folder is at `path`, as the file system answers: for a drive no mapping names, the
// mapping's own hint (what TMNV_DRIVES maps, and how to set it); "" when a folder is there.
std::string WhyNoFolder(const std::string& path) {
  // "E:" is the root of E, as the target choice takes it.
  const std::string asked =
      path.size() == 2 && IsDriveLetter(path[0]) && path[1] == ':' ? path + "\\" : path;
  if (!IsFullyQualified(asked)) return "it is no full path";
  try {
    if ((platform::Files().GetAttributes(asked) & platform::attr::kDirectory) == 0) {
      return "it is a file";
    }
  } catch (const Failure& failure) {
    if (!failure.Is(FailureKind::kIo) && !failure.Is(FailureKind::kAccessDenied)) throw;
    return AsClause(failure.Message());
  }
  return std::string();
}

// Why the order's target did not take the evidence, for a run whose run folder lies in the
// fallback folder; empty when the order names no target.
std::string FallbackReason(const ResetJob& order, const ResetTarget& chosen) {
  const ResetJobTarget target = order.Target.value_or(ResetJobTarget{});
  if (chosen.Kind() != kFallbackKind) {
    // The target was there but refused the run folder; the ERROR line before says how.
    return "no run folder can be made on " + chosen.Root();
  }
  if (target.VolumePath && !target.VolumePath->empty()) {
    const std::string why = WhyNoFolder(*target.VolumePath);
    // A folder that is there was passed over for a reason a WARN line before gives.
    if (why.empty()) return "the USB folder " + *target.VolumePath + " is not used";
    return "the USB folder " + *target.VolumePath + " is not there: " + why;
  }
  if (target.IsShare()) return "the share " + *target.SharePath + " is not used";
  return std::string();
}

}  // namespace

void LogEvidenceFolder(ModuleLog& log, const ResetJob& order, const ResetTarget& chosen,
                       const ResetResult& result) {
  if (!result.RunFolder) return;
  if (result.TargetKind != kFallbackKind) {
    log.Info("Evidence: {0}", {*result.RunFolder});
    return;
  }
  std::string reason = FallbackReason(order, chosen);
  if (reason.empty()) reason = "the order names no USB folder or share";
  log.Info("Evidence: {0} (fallback: {1})", {*result.RunFolder, reason});
}

std::string AsClause(std::string message) {
  if (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

}  // namespace tmnv
