#include "module_log/module_log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/win_path.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/folders.h"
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
    for (Attached& attached : files_) CatchUp(attached);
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

void ModuleLog::CatchUp(Attached& attached) noexcept {
  // Written in pieces of about this size, so that a long backlog needs no copy of its own.
  constexpr size_t kPieceBytes = 64 * 1024;
  try {
    while (attached.lines_done < lines_.size()) {
      std::string piece;
      size_t line = attached.lines_done;
      size_t skip = attached.bytes_done;
      while (line < lines_.size() && piece.size() < kPieceBytes) {
        const std::string& text = lines_[line];
        if (skip < text.size()) {
          piece.append(text, skip, std::string::npos);
          piece += kLineBreak;
        } else {
          piece += kLineBreak.substr(skip - text.size());
        }
        skip = 0;
        ++line;
      }
      const uint64_t before = attached.file->BytesWritten();
      uint64_t done = piece.size();
      bool failed = false;
      try {
        attached.file->Write(piece);
      } catch (...) {
        // Whatever the failure, this file only misses these bytes for now.
        done = std::min<uint64_t>(attached.file->BytesWritten() - before, piece.size());
        failed = true;
      }
      // Advance over the bytes that went through, line by line.
      while (done > 0) {
        const size_t left = lines_[attached.lines_done].size() + kLineBreak.size() -
                            attached.bytes_done;
        if (done < left) {
          attached.bytes_done += static_cast<size_t>(done);
          done = 0;
        } else {
          done -= left;
          ++attached.lines_done;
          attached.bytes_done = 0;
        }
      }
      if (failed) return;
    }
  } catch (...) {
    // Not even the piece could be made (memory): the file is caught up at a later line.
  }
}

bool ModuleLog::AddFile(const std::string& path) {
  return Attach(path, [&path] {
    platform::Files().CreateDirectories(ContainingFolder(path));
    return platform::Files().OpenAppend(path);
  });
}

bool ModuleLog::AddFile(platform::Folder& folder, std::string_view name) {
  return Attach(PathJoin(folder.Path(), name), [&] { return folder.OpenAppend(name); });
}

bool ModuleLog::AddNewFile(platform::Folder& folder, std::string_view name) {
  return Attach(PathJoin(folder.Path(), name), [&] { return folder.CreateAppend(name); });
}

bool ModuleLog::Attach(const std::string& path,
                       const std::function<std::unique_ptr<platform::OutputFile>()>& open) {
  std::unique_ptr<platform::OutputFile> file;
  try {
    file = open();
  } catch (...) {
    if (!CurrentFailureIs(FailureKind::kIo) && !CurrentFailureIs(FailureKind::kAccessDenied) &&
        !CurrentFailureIs(FailureKind::kArgument) &&
        !CurrentFailureIs(FailureKind::kNotSupported)) {
      throw;
    }
    const Failure failure = CurrentFailure();
    Warning(failure, "Log file {0} cannot be written", {path});
    return false;
  }
  std::lock_guard lock(mutex_);
  files_.push_back(Attached{std::move(file), 0, 0});
  // The replay: every line so far, as a backlog the file catches up on.
  CatchUp(files_.back());
  return true;
}

void ModuleLog::Dispose() {
  std::lock_guard lock(mutex_);
  // Taken out first, so that the log holds no file any more whatever happens below.
  std::vector<Attached> files = std::move(files_);
  files_.clear();
  for (Attached& attached : files) {
    CatchUp(attached);
    try {
      attached.file->Flush();
    } catch (...) {
      // Closed all the same.
    }
    try {
      attached.file->Close();
    } catch (...) {
      // A log file that cannot be closed cleanly is still let go.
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
