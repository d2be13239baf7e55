#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utc_time.h"
#include "module_log/module_log.h"
#include "platform/folders.h"
#include "reset_order/reset_job.h"

namespace tmnv {

// A run folder as CreateRunFolder made it: its path as built, and the folder itself, held so
// that every evidence file is made in it, whatever its path leads to later.
struct RunFolder {
  std::string path;
  std::unique_ptr<platform::Folder> folder;
  // The temporary files that evidence writes of earlier runs, ended by a kill, had left in
  // their run folders below the same "TMNV-Logs", removed before this one was made.
  std::vector<std::string> interrupted_writes;
};

// Where a run leaves its evidence: the order's USB folder, the order's network share (after
// the network of the recovery environment has been started and the share connected), or the
// fallback folder on the Windows volume, tried in that order. Below that evidence root every
// run makes a run folder of its own. No user is asked: everything follows from the order and
// from what exists on the machine.
class ResetTarget final {
 public:
  // How long the start of the network may take, the connection attempts and the pause after
  // each failed one.
  static constexpr int64_t kNetworkStartTimeoutMs = 120'000;
  static constexpr int kConnectionAttempts = 6;
  static constexpr int64_t kAttemptPauseMs = 10'000;

  // Chooses the evidence root for the order. `volume` is the root of the Windows volume
  // (C:\). A root that lies in the volume's Windows.old counts as missing: the run removes
  // that folder, and its evidence with it. Always returns a target and raises no failure of
  // its own.
  static ResetTarget Open(const ResetJob& job, const std::string& volume, ModuleLog& log);

  // The fallback folder below the Windows volume `volume`, as a target: where the evidence
  // goes when the order's own target cannot take it.
  static ResetTarget Fallback(const std::string& volume);

  // How many names CreateRunFolder tries: the base name, then _2 up to _9999.
  static constexpr int kRunFolderTries = 9'999;
  // How many folders swapped the moment they were made the search passes over before it gives
  // up with that failure (1920).
  static constexpr int kRunFolderSwaps = 8;
  // How many names the folder of the run folders may take: "TMNV-Logs", then _2 up to _99,
  // where anything else than a folder stands at the name before.
  static constexpr int kRunFoldersTries = 99;

  // Creates the run folder <Root>\TMNV-Logs\<computer name>_<yyyyMMdd_HHmmss>[_N] with every
  // missing folder above it (HoldEvidenceFolder) and returns it held, with its path as built.
  // Where anything else than a folder stands at "TMNV-Logs" (a link, a file), the run folders
  // go into "TMNV-Logs_2" (or the next of up to kRunFoldersTries names), as the run folder
  // itself takes the next name. Before the run folder is made, the temporary files that
  // evidence writes cut short by a kill left in the run folders there are removed.
  // Any entry at a name (a folder, a file, a pipe, a link), or one swapped in the moment the
  // folder was made there, makes the search go on with the next counter: the run folder is
  // always one made in the folder this call holds. A folder
  // name that Windows would open as a device (the computer name CON.x) gets "_" in place of its
  // first dot; a computer name that would make the folder's name too long for its file system is cut at the end
  // of a character. Raises the input/output or access-denied failure of the folder creation (a
  // link on the way: 1920), and an input/output failure (code 183) when all kRunFolderTries
  // names are taken.
  RunFolder CreateRunFolder(const std::optional<std::string>& computer_name,
                            UtcTime started_utc) const;

  // The evidence root: the USB folder or share path exactly as the order writes it, or the
  // fallback folder.
  const std::string& Root() const { return root_; }
  // "USB", "Network" or "Fallback".
  const std::string& Kind() const { return kind_; }

  // Starts the network and connects the share; true when the share's folder is reachable.
  static bool ConnectShare(const ResetJobTarget& target, ModuleLog& log);

  // One connection attempt: the Windows error code (0 when connected). An empty user counts
  // as none; the password is handed over unchanged.
  static int32_t AddConnection(const std::string& remote_name,
                               const std::optional<std::string>& user,
                               const std::optional<std::string>& password);

 private:
  ResetTarget(std::string root, std::string kind) : root_(std::move(root)), kind_(std::move(kind)) {}

  std::string root_;
  std::string kind_;
};

// Holds the evidence folder `path` (fully qualified), reached from the folder of its drive or
// share one name at a time: "." and ".." are taken as text, never above the root; a link
// (symbolic link, junction, mount point) or another volume's root on the way is refused with
// an input/output failure (1920), never followed; a missing folder is made in the held one
// above it. The drive's own folder is the one the drive mapping names.
std::unique_ptr<platform::Folder> HoldEvidenceFolder(const std::string& path);

// The fallback evidence folder below a Windows volume (also where the log goes when the order
// cannot be read): <volume>\Recovery\OEM\TmNorvane-Nachweis.
std::string FallbackEvidenceFolder(const std::string& volume);

}  // namespace tmnv
