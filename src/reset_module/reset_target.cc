#include "reset_module/reset_target.h"

#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/text.h"
#include "base/win_path.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/network.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tmnv {
namespace {

constexpr std::string_view kRunFoldersName = "TMNV-Logs";

// A path as the file system is asked about it: a drive given without a backslash ("E:") is
// the root of that drive, as the volume "C:" is the root of C.
std::string WithDriveRoot(const std::string& path) {
  if (path.size() == 2 && IsDriveLetter(path[0]) && path[1] == ':') return path + "\\";
  return path;
}

// A folder that the module can see. Never fails. A path that is not fully qualified names no
// folder: it would be resolved against whatever folder the process happens to run in, and
// evidence must never land (or be looked for) in a place chosen by accident.
bool FolderExists(const std::string& path) {
  const std::string full = WithDriveRoot(path);
  return IsFullyQualified(full) && platform::Files().DirectoryExists(full);
}

// The computer name as a file name: every character Windows forbids in a file name becomes
// "_", and a name with nothing left to show becomes "PC". The forbidden characters are all
// ASCII, so replacing bytes of the UTF-8 text is the same as testing each UTF-16 unit.
std::string RunFolderName(const std::optional<std::string>& computer_name) {
  constexpr std::string_view kForbidden = "\"<>|:*?\\/";
  std::string name = computer_name.value_or(std::string());
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  if (IsNullOrWhiteSpace(name)) name = "PC";
  return name;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A name that Windows would open as a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any
// case, alone or before a dot) gets "_" in place of its first dot, or at its end. Asked of the
// whole name: CON_20260105_070809 is an ordinary name, CON.x_20260105_070809 is the device.
void AvoidDeviceName(std::string& name) {
  const size_t dot = name.find('.');
  const std::string base = ToLowerAscii(std::string_view(name).substr(0, dot));
  const bool numbered = base.size() == 4 && (base.compare(0, 3, "com") == 0 ||
                                             base.compare(0, 3, "lpt") == 0) &&
                        base[3] >= '1' && base[3] <= '9';
  if (!numbered && base != "con" && base != "prn" && base != "aux" && base != "nul") return;
  if (dot == std::string::npos) {
    name += '_';
  } else {
    name[dot] = '_';
  }
}

// The run folder's name: the computer part, then `tail` ("_" + stamp, and the counter). When
// that does not fit one name in `folder`'s file system, the computer part is cut, at the end
// of a character, until it does. No file system takes names of more than 255 characters, so a
// longer computer part is cut there first.
std::string FittingName(const std::string& folder, const std::string& computer,
                        const std::string& tail) {
  constexpr size_t kMostCharacters = 255;
  size_t end = 0;
  for (size_t characters = 0; end < computer.size(); ++end) {
    if (IsContinuationByte(computer[end])) continue;
    if (characters == kMostCharacters) break;
    ++characters;
  }
  for (;;) {
    std::string name = computer.substr(0, end) + tail;
    AvoidDeviceName(name);
    if (end == 0 || platform::Files().NameFits(folder, name)) return name;
    do {
      --end;
    } while (end > 0 && IsContinuationByte(computer[end]));
  }
}

// The folder of the run folders below the held evidence root `root` (its path `root_path`):
// "TMNV-Logs", or where anything else than a folder of the root's volume stands at that name
// (a link, a file, another volume's root), the first of "TMNV-Logs_2", "TMNV-Logs_3", ... that
// is such a folder or can be made one. `path` gets its path. Raises the failure of the last
// try, or any failure other than an entry standing in the way (access denied, a full or
// read-only volume) at once.
std::unique_ptr<platform::Folder> OpenRunFolders(platform::Folder& root,
                                                 const std::string& root_path,
                                                 std::string& path) {
  for (int n = 1;; ++n) {
    const std::string name =
        std::string(kRunFoldersName) + (n == 1 ? std::string() : "_" + std::to_string(n));
    path = PathJoin(root_path, name);
    try {
      return platform::OpenOrMakeSubfolder(root, name);
    } catch (const Failure& failure) {
      const uint32_t code = failure.Win32Code();
      const bool in_the_way = code == win32::kCantAccessFile || code == win32::kPathNotFound ||
                              code == win32::kFileNotFound || code == win32::kAlreadyExists;
      if (!in_the_way || n == ResetTarget::kRunFoldersTries) throw;
    }
  }
}

// Removes, from every run folder below `logs` (its path `logs_path`) whose name begins with
// `prefix` (this computer's runs: another machine that shares the target may be writing its
// own right now), what an evidence write cut short by a kill left there, and returns the paths
// removed. Each run folder is opened as listed, a link or another volume's root never; one
// that cannot be opened or cleaned is left as it is: it holds evidence, and the run goes on to
// make its own.
std::vector<std::string> RemoveInterruptedWrites(platform::Folder& logs,
                                                 const std::string& logs_path,
                                                 const std::string& prefix) {
  std::vector<std::string> removed;
  try {
    for (const platform::FolderEntry& entry : logs.List()) {
      if (!entry.IsDirectory() || entry.IsReparsePoint() || entry.HasUnusableName()) continue;
      if (!entry.name.starts_with(prefix)) continue;
      const std::string run_folder = PathJoin(logs_path, entry.name);
      try {
        for (const std::string& name : logs.OpenChild(entry)->RemoveInterruptedWrites()) {
          removed.push_back(PathJoin(run_folder, name));
        }
      } catch (const Failure& failure) {
        if (!failure.Is(FailureKind::kIo) && !failure.Is(FailureKind::kAccessDenied)) throw;
      }
    }
  } catch (const Failure& failure) {
    if (!failure.Is(FailureKind::kIo) && !failure.Is(FailureKind::kAccessDenied)) throw;
  }
  return removed;
}

}  // namespace

std::unique_ptr<platform::Folder> HoldEvidenceFolder(const std::string& path) {
  const std::string full = WithDriveRoot(path);
  if (!IsFullyQualified(full)) {
    throw FailureFromWin32(win32::kPathNotFound, "The evidence root is not a full path.");
  }
  return platform::HoldFolder(full, /*make_missing=*/true);
}

std::string FallbackEvidenceFolder(const std::string& volume) {
  return PathJoin(PathJoin(PathJoin(volume, "Recovery"), "OEM"), "TmNorvane-Nachweis");
}

ResetTarget ResetTarget::Open(const ResetJob& job, const std::string& volume, ModuleLog& log) {
  const ResetJobTarget target = job.Target.value_or(ResetJobTarget{});
  std::optional<ResetTarget> chosen;
  if (target.VolumePath && !target.VolumePath->empty()) {
    if (FolderExists(*target.VolumePath)) {
      chosen = ResetTarget(*target.VolumePath, "USB");
    } else {
      // The share is not tried then: the order chose the stick, and a missing stick is what
      // the operator must see, not a silent switch to the network.
      log.Write("WARN", nullptr, "The USB stick {0} is not there", {*target.VolumePath});
    }
  } else if (target.IsShare() && ConnectShare(target, log)) {
    chosen = ResetTarget(*target.SharePath, "Network");
  }
  if (chosen) {
    // The removal of the old installation would take the run's log, result and record with
    // it. Asked of the file system, so that a drive mapped or linked into it counts too.
    const std::string old_windows = PathJoin(volume, "Windows.old");
    if (!platform::Files().IsWithin(WithDriveRoot(chosen->Root()), old_windows)) return *chosen;
    log.Write("WARN", nullptr, "The evidence folder {0} lies in {1}, which the run removes",
              {chosen->Root(), old_windows});
  }
  return Fallback(volume);
}

ResetTarget ResetTarget::Fallback(const std::string& volume) {
  return ResetTarget(FallbackEvidenceFolder(volume), "Fallback");
}

RunFolder ResetTarget::CreateRunFolder(const std::optional<std::string>& computer_name,
                                       UtcTime started_utc) const {
  const std::unique_ptr<platform::Folder> root = HoldEvidenceFolder(root_);
  std::string folder;
  const std::unique_ptr<platform::Folder> logs = OpenRunFolders(*root, root_, folder);
  RunFolder made;
  const std::string computer = RunFolderName(computer_name);
  const std::string stamp = "_" + started_utc.FormatFileStamp();
  // This computer's run folders begin with its name as the first try cuts it, and "_".
  const std::string first = FittingName(folder, computer, stamp);
  made.interrupted_writes = RemoveInterruptedWrites(
      *logs, folder, first.substr(0, first.size() - stamp.size()) + "_");
  std::string path;
  // A folder swapped the moment it was made sends the search on; a file system where that
  // happens every time would otherwise leave a folder for every try.
  int swapped = 0;
  for (int n = 1; n <= kRunFolderTries; ++n) {
    const std::string name =
        FittingName(folder, computer, n == 1 ? stamp : stamp + "_" + std::to_string(n));
    path = PathJoin(folder, name);
    try {
      made.folder = logs->MakeSubfolder(name);
      made.path = path;
      return made;
    } catch (const Failure& failure) {
      // Whatever stands at the name, or was put there the moment the folder was made, the
      // run's evidence goes into a folder of its own.
      const uint32_t code = failure.Win32Code();
      if (code == win32::kCantAccessFile && ++swapped > kRunFolderSwaps) throw;
      if (code != win32::kAlreadyExists && code != win32::kCantAccessFile) throw;
    }
  }
  // Whatever the folder answers, the search ends: past the last try the run has no folder.
  throw FailureFromWin32(win32::kAlreadyExists,
                         Win32ErrorText(win32::kAlreadyExists) + " (create run folder, " +
                             std::to_string(kRunFolderTries) + " tries, " + path + ")");
}

bool ResetTarget::ConnectShare(const ResetJobTarget& target, ModuleLog& log) {
  try {
    const platform::ProcessWait wait =
        platform::Procs().Run("wpeutil.exe", {"InitializeNetwork"}, kNetworkStartTimeoutMs);
    if (wait == platform::ProcessWait::kTimedOut) {
      log.Write("WARN", nullptr, "wpeutil InitializeNetwork did not end within 2 minutes");
    }
  } catch (const Failure& failure) {
    // Outside the recovery environment there is no wpeutil; the share may still be reachable.
    if (!failure.Is(FailureKind::kWindowsError) && !failure.Is(FailureKind::kInvalidOperation)) {
      throw;
    }
    log.Warning(failure, "wpeutil InitializeNetwork failed");
  }

  const std::string share = target.SharePath.value_or(std::string());
  for (int attempt = 1; attempt <= kConnectionAttempts; ++attempt) {
    const int32_t code = AddConnection(share, target.ShareUser, target.SharePassword);
    if (code == 0 && FolderExists(share)) return true;
    // The user and the password stay out of the log; the share path is the order's own
    // evidence location and belongs in it.
    log.Write("WARN", nullptr, "Connecting to {0} failed (attempt {1}, error {2})",
              {share, attempt, code});
    platform::Time().Sleep(kAttemptPauseMs);
  }
  return false;
}

int32_t ResetTarget::AddConnection(const std::string& remote_name,
                                   const std::optional<std::string>& user,
                                   const std::optional<std::string>& password) {
  const std::optional<std::string> user_name =
      (user && !user->empty()) ? user : std::optional<std::string>();
  return platform::Net().Connect(remote_name, user_name, password).error;
}

}  // namespace tmnv
