/*
 * Runs the free-space erasure of one volume. It checks shadow copies and sends the start event,
 * then runs the cluster-tip, free-cluster and record phases in that order, all with one pass list.
 * It may then send TRIM, and it ends with the finish event. A phase that returns Cancelled ends
 * the run with false at once. A Failed phase is remembered, later phases still run, and the run
 * then returns false without a finish event. FreeSpaceBytes and FileSystemRecordBytes are reset at
 * the start and copied into the finish event. Any exception that escapes is logged and sent as one
 * error event with no phase.
 */
#include "erasure_engine/free_space_wiper.h"

#include <algorithm>

#include "base/text.h"
#include "erasure_engine/engine_log.h"

namespace tmnv {
namespace {

using Step = EraseProgressData::ProcessingStep;
using Phase = EraseProgressData::FreeSpacePhase;
using PhaseResult = FreeSpaceWiper::PhaseResult;

}  // namespace

bool FreeSpaceWiper::InvokeCallback(const EraseProgressCallback& callback,
                                    const EraseProgressData& event) {
  return SendProgress(callback, event, "Callback threw exception during free space wipe progress");
}

bool FreeSpaceWiper::ReportError(const EraseProgressCallback& callback, Phase phase,
                                 const std::string& item_name, const Failure* failure) {
  EraseProgressData event;
  event.ProcessStep = Step::Progress;
  event.Phase = phase;
  // The item is empty for the cluster-tip phase; every other phase carries the given name.
  event.ItemName = phase == Phase::ClusterTips ? std::string() : item_name;
  event.IsError = true;
  event.Win32Error = failure != nullptr ? static_cast<int32_t>(failure->Win32Code()) : 0;
  // An event carries either a Windows code or, when the failure has none, its message. With no
  // failure, both stay empty.
  if (failure != nullptr && event.Win32Error == 0) event.ErrorMessage = failure->Message();
  return InvokeCallback(callback, event);
}

bool FreeSpaceWiper::IsDiskFull(const Failure& failure) {
  const uint32_t code = failure.Win32Code();
  return code == win32::kHandleDiskFull || code == win32::kDiskFull;
}

std::unique_ptr<ClusterTipWiper> FreeSpaceWiper::NewClusterTipWiper() {
  return std::make_unique<ClusterTipWiper>();
}

bool FreeSpaceWiper::WipeFreeSpace(const Eal::RegionProperty& region, EraseMethod method,
                                   const FreeSpaceWipeOptions* options,
                                   const EraseProgressCallback& callback) {
  // With no options, a default set is used, which runs only the free-cluster phase.
  const FreeSpaceWipeOptions defaults;
  const FreeSpaceWipeOptions& opts = options != nullptr ? *options : defaults;
  const std::string& root = region.DeviceName;

  // A blank device name returns false before any event is sent.
  if (IsNullOrWhiteSpace(root)) {
    engine_log::Write("ERROR", "Free space erasure: region " + std::to_string(region.Index) +
                                   " has no volume path; nothing is written");
    return false;
  }

  FreeSpaceBytes = 0;
  FileSystemRecordBytes = 0;
  // Kept on the object so the free-cluster phase can hand its fill files to the caller's callback.
  LastPassFilled = opts.LastPassFilled;

  try {
    // Shadow copies are handled before the start event so their counts can go into it. The counts
    // are set only when counting succeeded.
    const ShadowCopyCheck shadows = PrepareShadowCopies(opts, root);

    EraseProgressData start = MilestoneEvent(Step::Started, Phase::None, root);
    if (shadows.counted) {
      start.ShadowCopiesFound = shadows.found;
      start.ShadowCopiesDeleted = shadows.deleted;
    }
    if (!InvokeCallback(callback, start)) return false;

    // One list with its pattern objects serves every phase, so a repeated pattern runs on
    // without a break from one phase to the next.
    const FillMethodList passes = EraseMethodFactory::CreateFillMethods(method, std::nullopt);
    const auto pass_count = static_cast<int32_t>(passes.size());
    bool failed = false;

    if (opts.OverwriteClusterTips) {
      // On another file system an error event is sent, but its answer is ignored and the run is
      // not marked failed.
      if (region.FileSystemName != "NTFS") {
        EraseProgressData not_here;
        not_here.ProcessStep = Step::Progress;
        not_here.Phase = Phase::ClusterTips;
        // No item: the run's line "Overwriting the free space of ..." already names the file
        // system, and this event's line keeps its empty item.
        not_here.IsError = true;
        not_here.Win32Error = Win32Error::NotOnThisFileSystem;
        InvokeCallback(callback, not_here);
      } else {
        if (!InvokeCallback(callback, MilestoneEvent(Step::Started, Phase::ClusterTips, root))) {
          return false;
        }
        const auto wiper = NewClusterTipWiper();
        const PhaseResult result = WipeClusterTipsOnVolume(*wiper, root, passes, callback);
        if (result == PhaseResult::Cancelled) return false;
        // Failed does not stop the run; later phases still run.
        failed |= result == PhaseResult::Failed;
      }
    }

    if (opts.OverwriteFreeSpace) {
      const PhaseResult result =
          WipeFreeClusters(region, passes, callback, opts.KeepFreeForWindows);
      if (result == PhaseResult::Cancelled) return false;
      failed |= result == PhaseResult::Failed;
    }

    if (opts.OverwriteFileSystemRecords) {
      const PhaseResult result =
          WipeFileSystemRecords(region, passes, callback, opts.KeepFreeForWindows);
      if (result == PhaseResult::Cancelled) return false;
      failed |= result == PhaseResult::Failed;
    }

    // TRIM is tried only when a function is given and the free-cluster phase was asked for. It
    // runs even after a failed phase, but not after a cancel.
    const bool trim_sent =
        opts.TrimVolume && opts.OverwriteFreeSpace && TrimFreeSpace(opts.TrimVolume, root);

    if (failed) {
      engine_log::Write("WARN", "Free space erasure on {0} finished with errors", {root});
      return false;
    }

    EraseProgressData finish = MilestoneEvent(Step::Finished, Phase::None, root);
    // The count after the erasure is taken only when the first count succeeded.
    if (shadows.counted && opts.ShadowCopies != nullptr) {
      finish.ShadowCopiesAfter = CountShadowCopies(*opts.ShadowCopies, root);
    }
    finish.Pass = pass_count;
    finish.PassCount = pass_count;
    finish.Percent = 100;
    finish.BytesWritten = FreeSpaceBytes;
    finish.RecordBytesWritten = FileSystemRecordBytes;
    finish.TrimSent = trim_sent;
    // The answer to the finish event is ignored; the work is already done.
    InvokeCallback(callback, finish);
    return true;
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Failed to wipe free space on region: {0}", {root});
    ReportError(callback, Phase::None, root, failure.get());
    return false;
  }
}

FreeSpaceWiper::PhaseResult FreeSpaceWiper::WipeClusterTipsOnVolume(
    ClusterTipWiper& wiper, const std::string& root, const FillMethodList& passes,
    const EraseProgressCallback& callback) {
  bool succeeded = false;
  std::shared_ptr<const Failure> failure;
  try {
    succeeded = wiper.WipeClusterTips(root, passes, callback);
    // The wiper's own failure is read only after a normal return; when it throws, the exception
    // stands in its place.
    failure = wiper.Failure;
  } catch (...) {
    failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Error wiping cluster tips on volume: {0}", {root});
    succeeded = false;
  }
  // Cancel is checked first, so a wiper that stopped is never reported as failed, even when it
  // threw.
  if (wiper.Cancelled) return PhaseResult::Cancelled;
  if (!succeeded) {
    ReportError(callback, Phase::ClusterTips, root, failure.get());
    return PhaseResult::Failed;
  }
  EraseProgressData finish = MilestoneEvent(Step::Finished, Phase::ClusterTips, root);
  finish.ItemCurrent = wiper.FilesWiped;
  finish.ItemTotal = wiper.FilesTotal;
  finish.Percent = 100;
  finish.BytesWritten = wiper.BytesWiped;
  // A callback that refuses the finish event turns a finished phase into Cancelled.
  return InvokeCallback(callback, finish) ? PhaseResult::Done : PhaseResult::Cancelled;
}

bool FreeSpaceWiper::TrimFreeSpace(const TrimVolumeFunction& trim, const std::string& root) {
  try {
    const std::optional<std::string> refusal = trim(root);
    if (refusal) {
      engine_log::Write("WARN", "Volume {0}: no TRIM for the free space: {1}", {root, *refusal});
      return false;
    }
    engine_log::Write("INFO", "Volume {0}: TRIM sent for all free space", {root});
    return true;
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Warning(*failure, "Volume {0}: no TRIM for the free space", {root});
    return false;
  }
}

FreeSpaceWiper::ShadowCopyCheck FreeSpaceWiper::PrepareShadowCopies(
    const FreeSpaceWipeOptions& options, const std::string& root) {
  ShadowCopyCheck check;
  // With no provider, counted stays false and no event carries shadow-copy counts.
  if (options.ShadowCopies == nullptr) return check;
  int32_t count = 0;
  try {
    count = options.ShadowCopies->Count(root);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Warning(*failure, "Volume {0}: shadow copies not checked", {root});
    return check;
  }
  check.counted = true;
  // With no copies, counted is true and found and deleted stay 0.
  if (count == 0) return check;
  if (!options.DeleteShadowCopies) {
    engine_log::Write("WARN",
                      "Volume {0}: {1} shadow copies kept; what was deleted after they were "
                      "made stays restorable from them",
                      {root, count});
    check.found = count;
    return check;
  }
  int32_t deleted = 0;
  try {
    deleted = options.ShadowCopies->Delete(root);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Warning(*failure, "Volume {0}: shadow copies not deleted", {root});
    // A Delete that throws counts as 0 deleted, so the log reports "0 of N".
    deleted = 0;
  }
  // Found is the larger of the count and the number deleted, so deleted never exceeds it. Count 3
  // with Delete 2 gives found 3 and a WARN "2 of 3". Count 2 with Delete 3 gives found 3 and an
  // INFO line.
  check.found = std::max(count, deleted);
  check.deleted = deleted;
  if (deleted != check.found) {
    engine_log::Write("WARN", "Volume {0}: {1} of {2} shadow copies deleted before the erasure",
                      {root, deleted, check.found});
  } else {
    engine_log::Write("INFO", "Volume {0}: {1} shadow copies deleted before the erasure",
                      {root, check.found});
  }
  return check;
}

std::optional<int32_t> FreeSpaceWiper::CountShadowCopies(IVolumeShadowCopies& provider,
                                                         const std::string& root) {
  try {
    // A count that throws gives none, and the finish event then has no count after the erasure.
    return provider.Count(root);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Warning(*failure, "Volume {0}: shadow copies after the erasure not checked",
                        {root});
    return std::nullopt;
  }
}

}  // namespace tmnv
