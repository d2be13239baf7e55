#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utc_time.h"
#include "module_log/module_log.h"
#include "platform/folders.h"
#include "reset_module/reset_result.h"
#include "reset_order/reset_job.h"

namespace tmnv {

class EraseProgressData;

// One reset run: from the order file to the evidence. One object per process; Execute is
// called once. Every step that can fail in an expected way is guarded on its own, logs one
// line and lets the run go on where that makes sense; anything else leaves Execute and ends
// the run at the program entry's handler.
class ResetRun final {
 public:
  using ClockFunction = std::function<UtcTime()>;

  // No clock means the platform's UTC wall-clock time.
  ResetRun(std::string order_folder, ModuleLog& log, bool dry_run,
           ClockFunction clock = nullptr);

  // Runs the whole reset on the given volume (none: the recovery environment's target, else
  // the root of the order folder; an empty text counts as given). A volume that is no full
  // path (empty, relative, drive-relative) is logged as one that cannot be opened: nothing is
  // removed or erased on it and no evidence is left relative to the current folder.
  ResetResult Execute(const std::optional<std::string>& volume);

  // The root of the Windows installation the recovery environment names as its target: none
  // when the key, the value or a text is missing or it is blank, "" for a relative path.
  static std::optional<std::string> TargetWindowsRoot();
  // The full path of the written record file; none when it could not be written. The file is
  // made in the held run folder `held`, whose path as built is `run_folder`.
  std::optional<std::string> WriteRecord(const ResetJob& order, ResetResult& result,
                                         const std::string& run_folder, platform::Folder& held);
  // Writes the result file in the held run folder; `run_folder` is its path as built.
  void WriteResult(const ResetResult& result, const std::string& run_folder,
                   platform::Folder& held);
  // For an order with a record template: tries the record key right after the order is read,
  // so that a run of hours does not end with the news that its record cannot be signed. A key
  // that cannot be used gives one ERROR line, which says why without quoting the key and what
  // the order must give instead, and an error text of the run (NoteNoRecord); the run goes on
  // either way.
  void CheckRecordKey(const ResetJob& order, ResetResult& result);
  // A record the order asked for that is not made: the error text "No erasure record: " and
  // `reason`, once per run; a status Completed becomes CompletedWithErrors.
  void NoteNoRecord(const std::string& reason, ResetResult& result);
  // Reads the order file `path` (the order folder joined with its name). The order folder is
  // held from here on (HoldFolder: a link on the way is refused), the file is read in it alone
  // (a link at its name is refused) and its identity is kept for DeleteQuietly.
  ResetJob ReadOrder(const std::string& path);
  // Deletes the order file that ReadOrder read (`path` names it in the WARN line): through the
  // order folder held since the read, and only while its name still leads to that file, so
  // that a folder swapped for a link after the read leads the deletion nowhere else. A missing
  // file is no failure; a name that now holds another file is refused (1920) with the WARN.
  void DeleteQuietly(const std::string& path);

  // Removes a leftover Windows.old on the volume; texts of entries left behind go to the errors.
  void RemoveOldWindows(const std::string& volume, ResetResult& result);

  // Examines the volume as the erasure step does, before anything on it changes: false, with
  // the ERROR line that says why and the status VolumeNotAvailable, when this machine cannot
  // erase it (the drive's folder, the kind of file system, the mount, the process's rights).
  bool AdmitVolume(const std::string& volume, const ResetJob& order, ResetResult& result);
  // The free-space erasure step: examines the volume, makes sure NTFS
  // sends TRIM on deletion for SSD orders, calls the engine once and sets the status.
  void EraseFreeSpace(const std::string& volume, const ResetJob& order, ResetResult& result);
  // File-level TRIM of the fill files; called by the engine after the last pass (SSD orders).
  void Trim(const std::vector<std::string>& files, ResetResult& result);
  // After the engine, for SSD orders whose TRIM the result counts on (file-level TRIM or
  // delete notification): makes sure the storage learnt of the freed clusters. Where the volume
  // refuses, the result no longer claims a TRIM and the log says why; the line on the bytes
  // trimmed with file-level TRIM is written only where it takes them.
  void TrimDeletedClusters(const std::string& root, ResetResult& result);

  // Turns progress events into throttled log lines, error texts and the run's byte totals.
  class ProgressLog final {
   public:
    ProgressLog(ModuleLog& log, ClockFunction clock);
    // Always true: the log never asks the engine to stop.
    bool Report(const EraseProgressData& event, ResetResult& result);

   private:
    ModuleLog& log_;
    ClockFunction clock_;
    int32_t last_phase_ = -1;
    int32_t last_percent_ = -1;
    UtcTime last_time_;
  };

 private:
  UtcTime Now() const;

  std::string order_folder_;
  // The order folder as ReadOrder held it, and the order file it read there.
  std::unique_ptr<platform::Folder> held_order_folder_;
  platform::EntryIdentity order_read_;
  ModuleLog& log_;
  bool dry_run_;
  ClockFunction clock_;
  bool record_error_noted_ = false;  // NoteNoRecord gave its text
};

}  // namespace tmnv
