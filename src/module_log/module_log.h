#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/format.h"
#include "base/utc_time.h"

namespace tmnv {

namespace platform {
class Folder;
class OutputFile;
}

// The one log of the process. Each line is stamped with the UTC time and a level, kept in
// memory for the life of the process, written into every attached log file and, except DEBUG
// lines, echoed to the console. A file attached later first receives every earlier line.
// Every line is one line: control characters in it are written as escapes (\r, \n, \t,
// \u00XX), so outside text cannot forge lines in the evidence log; ill-formed UTF-8 is
// written as U+FFFD. Lines end with CR LF in the files and on the console.
// A write into a file that fails, whatever the failure (disk full, access denied, a share that
// went away), never leaves the log: the file stays attached, and the bytes it missed are
// written to it, in order, with its next write that succeeds, so that its lines are complete
// once the volume takes them again. The missed bytes are not copied: they are the tail of the
// memory of lines, which keeps every line anyway; a file holds only how far it got.
// Thread-safe: one lock per line; the console write happens outside the lock.
class ModuleLog {
 public:
  using ClockFunction = std::function<UtcTime()>;

  // No clock means the platform's UTC wall-clock time.
  explicit ModuleLog(ClockFunction clock = nullptr);
  ~ModuleLog();
  ModuleLog(const ModuleLog&) = delete;
  ModuleLog& operator=(const ModuleLog&) = delete;

  // Callers pass constant messages; outside text goes in as an argument, or as the message
  // with no arguments (then braces in it are ordinary characters).
  void Write(std::string_view level, const Failure* failure, std::string_view message,
             const FormatArgs& args = {});
  void Debug(std::string_view message, const FormatArgs& args = {});
  void Info(std::string_view message, const FormatArgs& args = {});
  void Warning(std::string_view message, const FormatArgs& args = {});
  void Warning(const Failure& failure, std::string_view message, const FormatArgs& args = {});
  void Error(const Failure& failure, std::string_view message, const FormatArgs& args = {});

  // Creates the folder, opens the file for appending, replays every earlier line into it and
  // attaches it. False (with a WARN line) when the folder cannot be made or the file cannot be
  // opened. A replay that fails is a failed write like any other (below): the file is attached.
  bool AddFile(const std::string& path);
  // The same for the file `name` in a folder the caller holds: the file is opened there
  // alone (platform::Folder::OpenAppend), whatever the folder's path leads to by now.
  bool AddFile(platform::Folder& folder, std::string_view name);
  // The same for a file the log makes in a folder made for it: any entry already at the name
  // is refused (platform::Folder::CreateAppend), never appended to.
  bool AddNewFile(platform::Folder& folder, std::string_view name);
  // Flushes and closes every attached file, after one more try to write what a file missed.
  // Failures of any kind are skipped file by file. The log stays usable.
  void Dispose();

  // A copy of every line written so far, without line breaks.
  std::vector<std::string> Lines() const;

 private:
  // An attached file and how far it got: every line before `lines_done` is in it, and the
  // first `bytes_done` bytes of the next one (its line break counted).
  struct Attached {
    std::unique_ptr<platform::OutputFile> file;
    size_t lines_done = 0;
    size_t bytes_done = 0;
  };

  // Opens a file with `open` and attaches it; false with a WARN line naming `path` when the
  // open fails with an input/output, access-denied, argument or not-supported failure.
  bool Attach(const std::string& path,
              const std::function<std::unique_ptr<platform::OutputFile>()>& open);
  // Writes what the file has not got yet; a failure only stops it. Call with the lock held.
  void CatchUp(Attached& attached) noexcept;

  ClockFunction clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Attached> files_;
};

// The process-wide log: none at start, set once by the program entry.
namespace Internals {
ModuleLog* Log();
void SetLog(ModuleLog* log);
}  // namespace Internals

}  // namespace tmnv
