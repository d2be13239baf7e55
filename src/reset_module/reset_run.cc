#include "reset_module/reset_run.h"

#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "base/failure.h"
#include "base/win_path.h"
#include "erasure_records/erasure_record_serializer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/run_lock.h"
#include "platform/system_info.h"
#include "reset_module/evidence_line.h"
#include "reset_module/reset_target.h"
#include "reset_module/windows_old.h"
#include "reset_order/reset_outcome.h"
#include "reset_order/reset_record.h"

namespace tmnv {
namespace {

constexpr std::string_view kOrderFileName = "reset-job.json";
constexpr std::string_view kLogFileName = "reset.log";
constexpr std::string_view kResultFileName = "reset-result.json";
constexpr char kNoEvidenceText[] =
    "No folder for the evidence: the log file, the result and the erasure record are not written";
constexpr char kNoLogText[] = "No log file: reset.log cannot be written in the run folder";
constexpr char kRecoveryEnvironmentKey[] = "SOFTWARE\\Microsoft\\RecoveryEnvironment";

// True when the exception in flight is a failure of one of the families. Call only inside a
// catch.
bool CaughtOneOf(std::initializer_list<FailureKind> families) {
  for (const FailureKind family : families) {
    if (CurrentFailureIs(family)) return true;
  }
  return false;
}

// The volume as the run joins names to it: a single drive letter ("C") names that drive, as
// the erasure step takes it, so its paths are those of "C:".
std::string VolumeFolder(const std::string& volume) {
  if (volume.size() == 1 && IsDriveLetter(volume[0])) return volume + ":";
  return volume;
}

// A volume the run may act on: joined with a name it gives a fully qualified path. An empty
// volume, a relative one ("Windows") and a drive-relative one ("C:Windows", "\") would be
// resolved against whatever folder the process happens to run in; the run then removes
// nothing there and leaves no evidence there.
bool IsUsableVolume(const std::string& volume) {
  return IsFullyQualified(PathJoin(VolumeFolder(volume), "Windows.old"));
}

// Makes the run folder below the target, holds it in `held` and attaches its log. False when
// the target refuses (the folder cannot be made, or the log cannot be opened in it): the ERROR
// line names the root. With `must_take` the folder is kept whatever the log does, as the last
// place left.
bool OpenRunFolder(const ResetTarget& target, const ResetJob& order, ResetResult& result,
                   ModuleLog& log, bool must_take, std::unique_ptr<platform::Folder>& held) {
  try {
    RunFolder run_folder = target.CreateRunFolder(order.ComputerName, result.StartedUtc);
    // The run folder was made just now: a log already in it was put there by someone else.
    if (!log.AddNewFile(*run_folder.folder, kLogFileName)) {
      if (!must_take) return false;
      // The last place left keeps the result and the record; the log that is missing there is
      // evidence the run does not leave.
      result.Errors.push_back(kNoLogText);
      log.Write("ERROR", nullptr, kNoLogText, {});
    }
    for (const std::string& removed : run_folder.interrupted_writes) {
      log.Write("WARN", nullptr, "{0} removed: a temporary file of an interrupted run's evidence",
                {removed});
    }
    result.RunFolder = std::move(run_folder.path);
    result.TargetKind = target.Kind();
    held = std::move(run_folder.folder);
    return true;
  } catch (...) {
    if (!CaughtOneOf({FailureKind::kIo, FailureKind::kAccessDenied})) throw;
    log.Error(CurrentFailure(), "No folder for the log on {0}", {target.Root()});
    return false;
  }
}

// Attaches the log file of a run without an order, in the fallback folder of the volume.
void AddFallbackLog(const std::string& volume_folder, ModuleLog& log) {
  const std::string folder = FallbackEvidenceFolder(volume_folder);
  try {
    const std::unique_ptr<platform::Folder> held = HoldEvidenceFolder(folder);
    log.AddFile(*held, kLogFileName);
  } catch (...) {
    if (!CaughtOneOf({FailureKind::kIo, FailureKind::kAccessDenied})) throw;
    log.Warning(CurrentFailure(), "Log file {0} cannot be written",
                {PathJoin(folder, kLogFileName)});
  }
}

// Takes the volume's run lock into `lock`; false when another run holds it. A volume that
// cannot even be opened to be locked is one nothing of this run can reach: the run goes on and
// its steps report the volume as they meet it.
// Takes the run lock of the volume. True when the run may go on: with the lock, or without it
// when the volume is not there (3, 15 or 21), so that nothing on it can be touched. False when
// another run holds it (`failure` empty) or the lock cannot be taken otherwise (`failure` says
// why): the run must then leave the volume alone.
bool TakeRunLock(const std::string& volume_folder, std::unique_ptr<platform::VolumeRunLock>& lock,
                 std::optional<Failure>& failure) {
  try {
    lock = platform::Locks().TryLock(volume_folder);
    return lock != nullptr;
  } catch (...) {
    if (!CaughtOneOf({FailureKind::kIo, FailureKind::kAccessDenied})) throw;
    failure = CurrentFailure();
    const uint32_t code = failure->Win32Code();
    return code == win32::kPathNotFound || code == win32::kInvalidDrive ||
           code == win32::kNotReady;
  }
}

}  // namespace

ResetRun::ResetRun(std::string order_folder, ModuleLog& log, bool dry_run, ClockFunction clock)
    : order_folder_(std::move(order_folder)),
      log_(log),
      dry_run_(dry_run),
      clock_(std::move(clock)) {}

UtcTime ResetRun::Now() const { return clock_ ? clock_() : platform::Time().UtcNow(); }

ResetResult ResetRun::Execute(const std::optional<std::string>& given_volume) {
  ResetResult result;
  result.StartedUtc = Now();

  // A given volume counts even when it is empty; the registry is not asked then.
  std::string volume;
  if (given_volume) {
    volume = *given_volume;
  } else if (std::optional<std::string> target_root = TargetWindowsRoot()) {
    volume = std::move(*target_root);
  } else {
    volume = PathRoot(order_folder_).value_or(std::string());
  }
  result.Volume = volume;
  log_.Info("Tamrik Norvane reset module {0}, Windows volume {1}",
            {platform::System().ProgramVersion(), volume});

  const bool usable_volume = IsUsableVolume(volume);
  const std::string volume_folder = VolumeFolder(volume);
  if (!usable_volume) {
    log_.Error(Failure(FailureKind::kArgument, "The volume is not a full path."),
               "The Windows volume {0} cannot be opened; the free space is not overwritten",
               {volume});
  }

  // Held to the end of the run: a second run on the volume would take this one's journal and
  // fill files for leftovers of an interrupted run and delete them under it.
  std::unique_ptr<platform::VolumeRunLock> run_lock;
  std::optional<Failure> lock_failure;
  if (usable_volume && !TakeRunLock(volume_folder, run_lock, lock_failure)) {
    if (lock_failure) {
      log_.Error(*lock_failure, "The run lock of {0} cannot be taken; nothing is done", {volume});
    } else {
      log_.Write("ERROR", nullptr,
                 "Another reset module run is in progress on {0}; nothing is done", {volume});
    }
    return result;
  }

  const std::string order_path = PathJoin(order_folder_, kOrderFileName);
  ResetJob order;
  try {
    order = ReadOrder(order_path);
  } catch (...) {
    if (!CaughtOneOf({FailureKind::kIo, FailureKind::kAccessDenied, FailureKind::kBadJson,
                      FailureKind::kBadData})) {
      throw;
    }
    log_.Error(CurrentFailure(), "The order {0} cannot be read; nothing is erased", {order_path});
    // The same folder the fallback evidence target uses, so the operator finds the reason
    // where evidence would have been.
    if (usable_volume) AddFallbackLog(volume_folder, log_);
    result.Status = ResetStatus::NoOrder;
    return result;
  }
  result.JobId = order.JobId;
  CheckRecordKey(order, result);

  // A volume this machine cannot erase (a volume text that names none, the drive's folder, the
  // kind of file system, the mount, the rights of this process) is refused before anything on
  // it changes: the order stays for a run that can, and Windows.old stays with it. The
  // evidence still goes where it can.
  const bool refused =
      !dry_run_ && (!usable_volume || !AdmitVolume(volume, order, result));
  if (refused) {
    log_.Warning(
        "The erasure of {0} does not start: the order {1} stays where it is, and Windows.old is "
        "not removed",
        {volume, order_path});
  }

  // The order holds the share password and the record key: it goes before anything else can
  // fail, unless the order asks to be kept.
  if (!order.KeepFiles && !refused) DeleteQuietly(order_path);

  // A target that refuses the run folder (read-only, full) loses the evidence to the fallback
  // folder on the volume, as a missing one does.
  const ResetTarget target = ResetTarget::Open(order, volume_folder, log_);
  // The run folder is held to the end: the record and the result are made in it, whatever
  // its path leads to by then.
  std::unique_ptr<platform::Folder> run_folder;
  const bool fallback = target.Kind() == "Fallback";
  if (!OpenRunFolder(target, order, result, log_, fallback, run_folder) && !fallback) {
    OpenRunFolder(ResetTarget::Fallback(volume_folder), order, result, log_, true, run_folder);
  }
  if (!run_folder) {
    // What the console and the status still tell is all that is left of this run: a run
    // without its evidence has not done all it promises, however the erasure goes.
    result.Errors.push_back(kNoEvidenceText);
    log_.Write("ERROR", nullptr, kNoEvidenceText, {});
  }
  LogEvidenceFolder(log_, order, target, result);

  // Only what identifies the order: never the share user or password, the record key or the
  // authorization text.
  log_.Info("Order {0} of {1}, computer {2}, Windows before: {3}, reset by {4}",
            {order.JobId, order.CreatedUtc, order.ComputerName, order.WindowsBefore,
             order.ResetMethod});

  if (!refused) RemoveOldWindows(volume_folder, result);

  if (dry_run_) {
    log_.Warning("Dry run: the free space of {0} is not overwritten", {volume});
    result.Status = ResetStatus::NotStarted;
  } else if (usable_volume && !refused) {
    EraseFreeSpace(volume, order, result);
  } else {
    result.Status = ResetStatus::VolumeNotAvailable;
  }

  result.EndedUtc = Now();
  log_.Info("Done: {0}, {1} bytes of free space overwritten, {2} errors",
            {result.Status, result.FreeSpaceBytes, result.Errors.size()});

  if (run_folder && order.RecordTemplate) {
    result.RecordFile = WriteRecord(order, result, *result.RunFolder, *run_folder);
  } else if (order.RecordKey && !order.RecordKey->empty() && !order.RecordTemplate) {
    // The key alone makes nothing: the record is the order's template, completed and signed.
    log_.Warning("The order has a record key but no record template: no erasure record is made");
  }
  // Last, so that it names the record file.
  if (run_folder) WriteResult(result, *result.RunFolder, *run_folder);
  return result;
}

std::optional<std::string> ResetRun::TargetWindowsRoot() {
  try {
    const std::unique_ptr<platform::RegistryKey> key =
        platform::Reg().OpenLocalMachineKey(kRecoveryEnvironmentKey, platform::kKeyRead);
    if (!key) return std::nullopt;
    const std::optional<std::string> target_os = key->GetString("TargetOS");
    if (!target_os) return std::nullopt;
    // None for an empty or blank value, "" for a relative one.
    return PathRoot(*target_os);
  } catch (...) {
    if (!CaughtOneOf({FailureKind::kSecurity, FailureKind::kIo, FailureKind::kAccessDenied})) {
      throw;
    }
    return std::nullopt;
  }
}

void ResetRun::CheckRecordKey(const ResetJob& order, ResetResult& result) {
  if (!order.RecordTemplate) return;
  try {
    ResetRecord::SigningKey(order);
  } catch (...) {
    // The run goes on, and the record step at the end tries the key again and says so itself.
    // The order asked for a record it will not get: that is an error of the run, known now,
    // before the status is decided. No failure text quotes the key.
    const std::string reason = AsClause(CurrentFailure().Message());
    log_.Write("ERROR", nullptr,
               "The record key cannot be used: {0}; the run goes on without a record. The "
               "order's recordKey must be the Base64 text of an unencrypted PKCS #8 EC private "
               "key (P-256, P-384 or P-521) in DER form, not PEM text, as 'openssl pkcs8 -topk8 "
               "-nocrypt -outform DER -in key.pem | base64 -w0' makes it",
               {reason});
    NoteNoRecord("the record key cannot be used: " + reason, result);
  }
}

void ResetRun::NoteNoRecord(const std::string& reason, ResetResult& result) {
  if (record_error_noted_) return;
  record_error_noted_ = true;
  result.Errors.push_back("No erasure record: " + reason);
  // Found after the erasure step set the status: a run that wrote no record the order asked
  // for did not reach what it promises.
  if (result.Status == ResetStatus::Completed) result.Status = ResetStatus::CompletedWithErrors;
}

std::optional<std::string> ResetRun::WriteRecord(const ResetJob& order, ResetResult& result,
                                                 const std::string& run_folder,
                                                 platform::Folder& held) {
  try {
    const bool completed = result.Status == ResetStatus::Completed ||
                           result.Status == ResetStatus::CompletedWithErrors;
    std::optional<std::string> trim;
    if (order.IsSsd) {
      if (result.FileLevelTrimBytes && *result.FileLevelTrimBytes > 0) {
        trim = "FileLevel";
      } else if (result.DeleteNotificationOn == true) {
        trim = "DeleteNotification";
      }
    }
    // The outcome reads the result's own error list.
    const ResetOutcome outcome(result.StartedUtc, result.EndedUtc ? *result.EndedUtc : Now(),
                               completed, result.Volume, result.FileSystem,
                               result.VolumeSizeBytes, order.IsSsd,
                               result.FreeSpaceBytes + result.FileSystemRecordBytes,
                               result.Errors, std::move(trim));

    ErasureRecord record =
        ErasureRecordSerializer::Deserialize(order.RecordTemplate.value_or(std::string()));
    ResetRecord::Complete(record, order, outcome);
    const std::string name = ResetRecord::FileName(record);
    const std::string path = PathJoin(run_folder, name);
    const std::vector<uint8_t> signed_bytes = ResetRecord::Sign(record, order, Now());
    held.WriteFile(
        name, std::string_view(reinterpret_cast<const char*>(signed_bytes.data()),
                               signed_bytes.size()));
    log_.Info("Erasure record {0}, {1}",
              {path, order.Authorization ? "authorized by the installation"
                                         : "not authorized by the installation"});
    return path;
  } catch (...) {
    if (!CaughtOneOf({FailureKind::kBadJson, FailureKind::kCryptographic, FailureKind::kIo,
                      FailureKind::kAccessDenied, FailureKind::kInvalidOperation,
                      FailureKind::kBadFormat})) {
      throw;
    }
    const Failure failure = CurrentFailure();
    log_.Error(failure, "The erasure record cannot be written");
    NoteNoRecord(AsClause(failure.Message()), result);
    return std::nullopt;
  }
}

void ResetRun::WriteResult(const ResetResult& result, const std::string& run_folder,
                           platform::Folder& held) {
  const std::string path = PathJoin(run_folder, kResultFileName);
  try {
    held.WriteFile(kResultFileName, ResetResultJson(result));
  } catch (...) {
    if (!CaughtOneOf({FailureKind::kIo, FailureKind::kAccessDenied})) throw;
    log_.Error(CurrentFailure(), "The result cannot be written to {0}", {path});
  }
}

ResetJob ResetRun::ReadOrder(const std::string& path) {
  // "C:" names the drive's root, as it does for the volume.
  const bool drive = order_folder_.size() == 2 && order_folder_[1] == ':';
  held_order_folder_ = platform::HoldFolder(order_folder_ + (drive ? "\\" : ""), false);
  return ResetJob::Read(*held_order_folder_, kOrderFileName, path, &order_read_);
}

void ResetRun::DeleteQuietly(const std::string& path) {
  try {
    platform::FolderEntry order_file;
    order_file.name = kOrderFileName;
    order_file.attributes = platform::attr::kNormal;
    order_file.identity = order_read_;
    if (held_order_folder_) held_order_folder_->RemoveChild(order_file);
  } catch (...) {
    if (!CaughtOneOf({FailureKind::kIo, FailureKind::kAccessDenied})) throw;
    log_.Warning(CurrentFailure(), "{0} cannot be deleted", {path});
  }
}

void ResetRun::RemoveOldWindows(const std::string& volume, ResetResult& result) {
  OldWindowsRemoval(log_).RemoveOldWindows(volume, result.OldWindowsRemoved, result.Errors);
}

}  // namespace tmnv
