// The free-space erasure step of the run: the volume examination, the delete-notification
// setting for SSD orders, the one engine call with its progress log, and file-level TRIM of the
// fill files.

#include <cstdio>
#include <string_view>

#include "base/failure.h"
#include "base/win_path.h"
#include "erasure_engine/erase_methods.h"
#include "erasure_engine/free_space_wipe_options.h"
#include "erasure_engine/free_space_wiper.h"
#include "erasure_engine/leftover_sweep.h"
#include "erasure_engine/progress.h"
#include "erasure_engine/region_property.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/stop_request.h"
#include "platform/volumes.h"
#include "reset_module/reset_run.h"
#include "reset_module/ssd_trim.h"

namespace tmnv {
namespace {

// Ten minutes: a phase whose percentage does not grow still gives a line this often.
constexpr int64_t kThrottleTicks = 6'000'000'000;
// Percentage points between two lines of one phase.
constexpr int64_t kThrottlePercent = 5;


// The root of the volume a volume text names. A drive: a letter, a letter with a colon, or any
// path whose root is a drive letter; the letter keeps its case. A Linux path names the volume
// mounted on that very folder, which is its root ("/mnt/win" -> "/mnt/win/"): a folder below a
// mount point, or one reached through a link, is refused, since its erasure would fill
// whatever file system the folder happens to sit on. Anything else (a share path, an empty
// text) names no volume.
std::string DriveRoot(std::string_view volume) {
  if (IsLinuxPath(volume)) {
    std::string folder(volume);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (platform::Files().VolumeRootOf(folder) != folder) {
      throw FailureFromWin32(
          win32::kNotReady,
          Win32ErrorText(win32::kNotReady) + " (volume information, " + folder + ") " + folder +
              " is not the folder a volume is mounted on: give the folder the volume is mounted "
              "on, as the mount table names it, or the drive letter TMNV_DRIVES maps to it.");
    }
    return folder == "/" ? folder : folder + "/";
  }
  const bool letter_only = volume.size() == 1 && IsDriveLetter(volume[0]);
  const bool drive_path = volume.size() >= 2 && IsDriveLetter(volume[0]) && volume[1] == ':';
  if (!letter_only && !drive_path) {
    throw Failure(FailureKind::kArgument, "The volume names no drive letter");
  }
  return std::string(1, volume[0]) + ":\\";
}

// The volume as the engine sees it. A drive that is missing, not ready or no volume of its own,
// and a volume this program cannot erase (its kind of file system, a bind or read-only mount),
// fails with an input/output failure; a volume whose file system cannot be told, or whose
// erasure needs rights this process lacks, with an access-denied failure that names what is
// missing. A run that could erase only part of what its phases promise never starts: it would
// leave data behind and could not tell. `trims`: the run sends TRIM after the fill.
Eal::RegionProperty ExamineVolume(std::string_view volume, bool trims) {
  Eal::RegionProperty region = Eal::RegionProperty::Describe(DriveRoot(volume));
  platform::VolumeIo().CheckEraseRights(region.DeviceName, trims);
  return region;
}

// ExamineVolume into `region`; on a failure of the kinds a volume that cannot be examined
// raises, the ERROR line, the status VolumeNotAvailable and false.
bool Examined(const std::string& volume, const ResetJob& order, ModuleLog& log,
              ResetResult& result, Eal::RegionProperty& region) {
  try {
    region = ExamineVolume(volume, order.IsSsd);
    return true;
  } catch (...) {
    if (!CurrentFailureIs(FailureKind::kIo) && !CurrentFailureIs(FailureKind::kAccessDenied) &&
        !CurrentFailureIs(FailureKind::kArgument)) {
      throw;
    }
    log.Error(CurrentFailure(),
              "The Windows volume {0} cannot be opened; the free space is not overwritten",
              {volume});
    result.Status = ResetStatus::VolumeNotAvailable;
    return false;
  }
}

// "Phase: item error 0xXXXXXXXX"; an error without a Windows code, whose code 0 would name no
// cause, gives its failure's message in place of the code: "Phase: item: message".
std::string ErrorText(const EraseProgressData& event) {
  if (event.Win32Error == 0 && !event.ErrorMessage.empty()) {
    return EnumName(event.Phase) + ": " + event.ItemName + ": " + event.ErrorMessage;
  }
  char code[9];
  std::snprintf(code, sizeof code, "%08X", static_cast<uint32_t>(event.Win32Error));
  return EnumName(event.Phase) + ": " + event.ItemName + " error 0x" + code;
}

}  // namespace

bool ResetRun::AdmitVolume(const std::string& volume, const ResetJob& order,
                           ResetResult& result) {
  Eal::RegionProperty region;
  return Examined(volume, order, log_, result, region);
}

void ResetRun::EraseFreeSpace(const std::string& volume, const ResetJob& order,
                              ResetResult& result) {
  Eal::RegionProperty region;
  const auto examine = [&] { return Examined(volume, order, log_, result, region); };
  if (!examine()) return;

  // What a run cut off by a power loss or a kill left on the volume goes first: a fill file of
  // such a run keeps the volume full. The free space is then measured again, so that the
  // figures are those the engine meets.
  const LeftoverSweep::Outcome leftovers = LeftoverSweep::Sweep(region.DeviceName);
  if (leftovers.not_removed > 0) {
    result.Errors.push_back("Left by an interrupted run: " + std::to_string(leftovers.not_removed) +
                            " entries could not be deleted");
  }
  if (leftovers.Removed() > 0 && !examine()) return;

  const auto method = static_cast<EraseMethod>(order.EraseMethod);
  result.FileSystem = region.FileSystemName;
  result.VolumeSizeBytes = region.TotalBytes;
  result.Method = EnumName(method);
  log_.Info("Overwriting the free space of {0} ({1}, {2} of {3} bytes free) with {4}{5}",
            {region.DeviceName, region.FileSystemName, region.AvailableBytes, region.TotalBytes,
             *result.Method, order.IsSsd ? ", then TRIM (SSD)" : ""});

  if (order.IsSsd) {
    // The setting is changed only in the recovery environment; elsewhere it is only reported.
    result.DeleteNotificationOn =
        SsdTrim::EnsureDeleteNotification(log_, SsdTrim::IsRecoveryEnvironment());
  }

  FreeSpaceWipeOptions options;
  options.OverwriteClusterTips = true;
  options.OverwriteFreeSpace = true;
  options.OverwriteFileSystemRecords = true;
  options.KeepFreeForWindows = false;
  options.DeleteShadowCopies = false;
  if (order.IsSsd) {
    options.LastPassFilled = [this, &result](const std::vector<std::string>& files) {
      Trim(files, result);
    };
  }

  ProgressLog progress(log_, [this] { return Now(); });
  // A stop signal turns the next answer to the engine into "stop": the engine then ends the
  // phase it is in along its own cancel path, which removes what it put on the volume, and
  // the run goes on to its evidence.
  std::optional<std::string> stopped_by;
  const EraseProgressCallback callback = [this, &progress, &result,
                                          &stopped_by](const EraseProgressData& event) {
    progress.Report(event, result);
    if (stopped_by) return false;
    stopped_by = platform::stop_request::Received();
    if (!stopped_by) return true;
    log_.Warning("{0} received: the erasure is asked to stop", {*stopped_by});
    return false;
  };

  // A failure the engine lets through is not caught here: it ends the run at the entry.
  FreeSpaceWiper wiper;
  const bool wiped = wiper.WipeFreeSpace(region, method, &options, callback);
  if (!wiped) {
    // An engine that was stopped, or whose phase failed, sends no run-end event; what it wrote
    // before was written all the same, and the evidence must not say that nothing was.
    result.FreeSpaceBytes = wiper.FreeSpaceBytes;
    result.FileSystemRecordBytes = wiper.FileSystemRecordBytes;
  }
  // An engine that finished every phase was not stopped, whatever its last answer was.
  if (!wiped && stopped_by) {
    result.Errors.push_back("The run was stopped by signal " + *stopped_by);
  }
  if (order.IsSsd) TrimDeletedClusters(region.DeviceName, result);

  // The error list holds every text of the run so far, those of Windows.old included.
  result.Status = wiped && result.Errors.empty() ? ResetStatus::Completed
                                                 : ResetStatus::CompletedWithErrors;
}

void ResetRun::Trim(const std::vector<std::string>& files, ResetResult& result) {
  log_.Info("TRIM of the overwritten free space ({0} files)", {files.size()});
  const SsdTrim::Result trimmed = SsdTrim::TrimFiles(files, &log_);
  if (trimmed.Unsupported()) {
    result.FileLevelTrimBytes.reset();
  } else {
    result.FileLevelTrimBytes = trimmed.BytesTrimmed();
  }
  if (trimmed.FilesFailed() > 0) {
    const std::optional<int32_t> last = trimmed.LastError();
    result.Errors.push_back("TRIM failed for " + std::to_string(trimmed.FilesFailed()) +
                            " files (error " + (last ? std::to_string(*last) : "") + ")");
  }
  // The line on the bytes trimmed waits for the volume's answer after the engine: a volume
  // that refuses TRIM has released none of them (TrimDeletedClusters).
}

void ResetRun::TrimDeletedClusters(const std::string& root, ResetResult& result) {
  const auto trimmed_line = [&] {
    if (result.FileLevelTrimBytes) {
      log_.Info("{0} bytes trimmed with file-level TRIM", {*result.FileLevelTrimBytes});
    }
  };
  const bool counted_on = (result.FileLevelTrimBytes && *result.FileLevelTrimBytes > 0) ||
                          result.DeleteNotificationOn == true;
  if (!counted_on) {
    trimmed_line();  // no bytes to claim: nothing to ask the volume
    return;
  }
  const platform::FreedClustersTrim answer = platform::VolumeIo().TrimDeletedClusters(root);
  if (answer.error == 0) {
    trimmed_line();
    log_.Info("The clusters the fill files freed on {0} are released with TRIM", {root});
    return;
  }
  // No TRIM reached the storage: neither the deletion nor file-level TRIM released anything,
  // and the result and the record must not say that they did.
  if (answer.withheld) {
    log_.Warning(
        "No TRIM was sent to the storage of {0}: {1}; the clusters the fill files freed are not "
        "released",
        {root, answer.why});
  } else {
    log_.Warning(
        "No TRIM reached the storage of {0}: {1} (error {2}); the clusters the fill files freed "
        "are not released",
        {root, answer.why.empty() ? std::string("the volume refused it") : answer.why,
         answer.error});
  }
  result.DeleteNotificationOn = false;
  result.FileLevelTrimBytes.reset();
}

ResetRun::ProgressLog::ProgressLog(ModuleLog& log, ClockFunction clock)
    : log_(log), clock_(std::move(clock)) {}

bool ResetRun::ProgressLog::Report(const EraseProgressData& event, ResetResult& result) {
  if (event.IsError) {
    // Error events are never throttled and leave the throttle's memory alone.
    const std::string text = ErrorText(event);
    if (event.Win32Error == Win32Error::NotOnThisFileSystem) {
      log_.Info("{0} (not on this file system)", {text});
      return true;
    }
    result.Errors.push_back(text);
    // The text is the message itself: braces in a path stay as they are.
    log_.Write("WARN", nullptr, text);
    return true;
  }

  using Step = EraseProgressData::ProcessingStep;
  using Phase = EraseProgressData::FreeSpacePhase;
  if (event.ProcessStep == Step::Finished && event.Phase == Phase::None) {
    // The run-end event carries the run's totals, whatever the throttle decides.
    result.FreeSpaceBytes = event.BytesWritten;
    result.FileSystemRecordBytes = event.RecordBytesWritten;
  }

  const UtcTime now = clock_();
  const auto phase = static_cast<int32_t>(event.Phase);
  if (phase == last_phase_ &&
      static_cast<int64_t>(event.Percent) < static_cast<int64_t>(last_percent_) + kThrottlePercent &&
      now.Ticks() - last_time_.Ticks() < kThrottleTicks) {
    return true;
  }
  last_phase_ = phase;
  last_percent_ = event.Percent;
  last_time_ = now;
  log_.Info("{0} {1} %, pass {2}/{3}",
            {event.Phase, event.Percent, event.Pass, event.PassCount});
  return true;
}

}  // namespace tmnv
