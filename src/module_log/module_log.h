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
class OutputFile;
}

// The one log of the process. Each line is stamped with the UTC time and a level, kept in
// memory for the life of the process, written into every attached log file and, except DEBUG
// lines, echoed to the console. A file attached later first receives every earlier line.
// Every line is one line: control characters in it are written as escapes (\r, \n, \t,
// \u00XX), so outside text cannot forge lines in the evidence log; ill-formed UTF-8 is
// written as U+FFFD. Lines end with CR LF in the files and on the console.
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
  // attaches it. False (with a WARN line) when it cannot be written.
  bool AddFile(const std::string& path);
  // Flushes and closes every attached file. The log stays usable.
  void Dispose();

  // A copy of every line written so far, without line breaks.
  std::vector<std::string> Lines() const;

 private:
  ClockFunction clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::unique_ptr<platform::OutputFile>> files_;
};

// The process-wide log: none at start, set once by the program entry.
namespace Internals {
ModuleLog* Log();
void SetLog(ModuleLog* log);
}  // namespace Internals

}  // namespace tmnv
