#include "base/text.h"
#include "erasure_engine/free_space_wiper.h"

// The record fill is not built yet. The phase keeps its events for a volume where it does not
// apply (start, then finish with zero counts) and fails openly on NTFS instead of claiming
// records it never wrote.
namespace tmnv {

FreeSpaceWiper::PhaseResult FreeSpaceWiper::WipeFileSystemRecords(
    const Eal::RegionProperty& region, const FillMethodList& /*passes*/,
    const EraseProgressCallback& callback, bool /*keep_free_for_windows*/) {
  using Step = EraseProgressData::ProcessingStep;
  using Phase = EraseProgressData::FreeSpacePhase;
  if (!InvokeCallback(callback,
                      MilestoneEvent(Step::Started, Phase::FileSystemRecords, region.DeviceName))) {
    return PhaseResult::Cancelled;
  }

  if (!EqualsIgnoreCaseAscii(region.FileSystemName, "NTFS")) {
    // No record was made: no files, no total.
    EraseProgressData finish =
        MilestoneEvent(Step::Finished, Phase::FileSystemRecords, region.DeviceName);
    finish.ItemCurrent = 0;
    finish.ItemTotal = 0;
    finish.Percent = 100;
    return InvokeCallback(callback, finish) ? PhaseResult::Done : PhaseResult::Cancelled;
  }

  const Failure failure(FailureKind::kNotSupported,
                        "File system records are not overwritten by this build.");
  ReportError(callback, Phase::FileSystemRecords, region.DeviceName, &failure);
  return PhaseResult::Failed;
}

}  // namespace tmnv
