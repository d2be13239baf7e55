#include "module_log/module_log.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/win_path.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace tmnv {
namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kDebugLevel = "DEBUG";

// " (Kind: message, HRESULT 0x80070005)"
std::string FailureSuffix(const Failure& failure) {
  char hresult[16];
  std::snprintf(hresult, sizeof hresult, "%08X", static_cast<unsigned>(failure.HResult()));
  std::string suffix = " (";
  suffix += failure.KindName();
  suffix += ": ";
  suffix += failure.Message();
  suffix += ", HRESULT 0x";
  suffix += hresult;
  suffix += ")";
  return suffix;
}

// One log line is one line in every file and on the console. A file name or an error text
// with a line break in it could otherwise forge lines in the evidence log, so control
// characters (C0, DEL and C1) are written as escapes. Ill-formed UTF-8 becomes U+FFFD first.
std::string OneLine(std::string_view text) {
  const std::string clean = SanitizeUtf8(text);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    const auto byte = static_cast<unsigned char>(clean[i]);
    unsigned control;
    if (byte < 0x20 || byte == 0x7F) {
      control = byte;
    } else if (byte == 0xC2 && i + 1 < clean.size() &&
               static_cast<unsigned char>(clean[i + 1]) <= 0x9F) {
      // U+0080..U+009F: the second byte of a well-formed sequence is at least 0x80.
      control = static_cast<unsigned char>(clean[++i]);
    } else {
      out.push_back(clean[i]);
      continue;
    }
    switch (control) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", control);
        out += escape;
      }
    }
  }
  return out;
}

// The containing folder of a log file path, in the way Windows names it: "C:\x\reset.log"
// -> "C:\x", "C:\reset.log" -> "C:\". A root, a bare file name or an empty path has none.
std::string ContainingFolder(const std::string& path) {
  const std::optional<std::string> root = PathRoot(path);
  std::string folder;
  if (root && path.size() > root->size()) {
    folder = PathDirectory(path);
    if (folder.size() < root->size()) folder = *root;
  }
  if (folder.empty()) {
    throw Failure(FailureKind::kArgument, "The log file path has no containing folder");
  }
  return folder;
}

std::atomic<ModuleLog*> g_log{nullptr};

}  // namespace

ModuleLog::ModuleLog(ClockFunction clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return platform::Time().UtcNow(); };
}

ModuleLog::~ModuleLog() {
  try {
    Dispose();
  } catch (...) {
    // A destructor cannot report; the handles are closed by their own destructors.
  }
}

void ModuleLog::Write(std::string_view level, const Failure* failure, std::string_view message,
                      const FormatArgs& args) {
  std::string text = args.empty() ? std::string(message) : FormatComposite(message, args);
  if (failure != nullptr) text += FailureSuffix(*failure);

  std::string line = clock_().FormatLogStamp();
  line += "Z ";
  line += level;
  if (level.size() < 5) line.append(5 - level.size(), ' ');
  line += ' ';
  line += text;
  line = OneLine(line);
  const std::string bytes = line + std::string(kLineBreak);

  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    for (const auto& file : files_) {
      try {
        file->Write(bytes);
      } catch (const Failure& f) {
        // A file that fails one line stays attached and gets the next ones.
        if (!f.Is(FailureKind::kIo)) throw;
      }
    }
  }

  if (level != kDebugLevel) platform::Out().Write(bytes);
}

void ModuleLog::Debug(std::string_view message, const FormatArgs& args) {
  Write("DEBUG", nullptr, message, args);
}

void ModuleLog::Info(std::string_view message, const FormatArgs& args) {
  Write("INFO", nullptr, message, args);
}

void ModuleLog::Warning(std::string_view message, const FormatArgs& args) {
  Write("WARN", nullptr, message, args);
}

void ModuleLog::Warning(const Failure& failure, std::string_view message, const FormatArgs& args) {
  Write("WARN", &failure, message, args);
}

void ModuleLog::Error(const Failure& failure, std::string_view message, const FormatArgs& args) {
  Write("ERROR", &failure, message, args);
}

bool ModuleLog::AddFile(const std::string& path) {
  std::unique_ptr<platform::OutputFile> file;
  try {
    platform::Files().CreateDirectories(ContainingFolder(path));
    file = platform::Files().OpenAppend(path);
    std::lock_guard lock(mutex_);
    std::string replay;
    for (const std::string& line : lines_) {
      replay += line;
      replay += kLineBreak;
    }
    if (!replay.empty()) file->Write(replay);
    files_.push_back(std::move(file));
    return true;
  } catch (...) {
    if (!CurrentFailureIs(FailureKind::kIo) && !CurrentFailureIs(FailureKind::kAccessDenied) &&
        !CurrentFailureIs(FailureKind::kArgument) &&
        !CurrentFailureIs(FailureKind::kNotSupported)) {
      throw;
    }
    const Failure failure = CurrentFailure();
    // Not attached: the handle is closed here, its own errors do not matter any more.
    file.reset();
    Warning(failure, "Log file {0} cannot be written", {path});
    return false;
  }
}

void ModuleLog::Dispose() {
  std::lock_guard lock(mutex_);
  // Taken out first, so every handle is closed even when a failure of another kind escapes.
  std::vector<std::unique_ptr<platform::OutputFile>> files = std::move(files_);
  files_.clear();
  for (const auto& file : files) {
    try {
      file->Flush();
      file->Close();
    } catch (const Failure& f) {
      if (!f.Is(FailureKind::kIo)) throw;
    }
  }
}

std::vector<std::string> ModuleLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

namespace Internals {

ModuleLog* Log() { return g_log.load(); }

void SetLog(ModuleLog* log) { g_log.store(log); }

}  // namespace Internals

}  // namespace tmnv
