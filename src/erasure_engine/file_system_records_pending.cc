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
  EraseProgressData start;
  start.ProcessStep = Step::Started;
  start.Phase = Phase::FileSystemRecords;
  start.IsMilestone = true;
  start.ItemName = region.DeviceName;
  start.ItemCurrent = 1;
  start.ItemTotal = 1;
  if (!InvokeCallback(callback, start)) return PhaseResult::Cancelled;

  if (!EqualsIgnoreCaseAscii(region.FileSystemName, "NTFS")) {
    EraseProgressData finish;
    finish.ProcessStep = Step::Finished;
    finish.Phase = Phase::FileSystemRecords;
    finish.IsMilestone = true;
    finish.ItemName = region.DeviceName;
    finish.Percent = 100;
    return InvokeCallback(callback, finish) ? PhaseResult::Done : PhaseResult::Cancelled;
  }

  const Failure failure(FailureKind::kNotSupported,
                        "File system records are not overwritten by this build.");
  ReportError(callback, Phase::FileSystemRecords, region.DeviceName, &failure);
  return PhaseResult::Failed;
}

}  // namespace tmnv
