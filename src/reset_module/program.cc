#include "reset_module/program.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/text.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/system_info.h"
#include "reset_module/ssd_trim.h"

namespace tmnv {
namespace {

struct CommandLine {
  std::optional<std::string> folder;  // none: the program's folder
  std::optional<std::string> volume;
  bool dry_run = false;
  bool help = false;
  // Arguments in the place of an option that start with "-" and name none ("--dryrun"): they
  // are ignored, and said so, since a misspelt "--dry-run" would otherwise start a real erasure
  // without a word.
  std::vector<std::string> unknown_options;
};

// What "--help" prints. It names what a person needs to start a run; the README has the rest.
constexpr std::string_view kUsage =
    "Usage: reset-module [--volume VOLUME] [--folder FOLDER] [--dry-run]\n"
    "Removes Windows.old and overwrites the free space of the Windows volume after a reset.\n"
    "  --volume VOLUME  the Windows volume: a drive (C:\\) that TMNV_DRIVES maps to the folder\n"
    "                   the volume is mounted on, or that mount folder itself (/mnt/win);\n"
    "                   without it the program runs only in the recovery environment\n"
    "                   (registry key SYSTEM\\CurrentControlSet\\Control\\MiniNT)\n"
    "  --folder FOLDER  where the order reset-job.json is (default: the program's folder);\n"
    "                   the order is deleted once read unless it says keepFiles\n"
    "  --dry-run        no erasure of the free space; Windows.old is still removed, the order\n"
    "                   deleted and the evidence written\n"
    "  -h, --help       print this text and do nothing else\n"
    "Other arguments are ignored; one that starts with \"-\" gets a WARN line. Option names\n"
    "match without regard to case. The erasure needs root.\n"
    "Example: TMNV_DRIVES='C=/mnt/win' reset-module --folder 'C:\\Order\\' --volume 'C:\\'\n"
    "TMNV_DRIVES maps drive letters to folders, e.g. TMNV_DRIVES=\"C=/mnt/win;E=/media/usb\".\n"
    "TMNV_REGISTRY names the folder that stands in for the registry of the machine.\n"
    "Evidence (reset.log, reset-result.json, the erasure record) goes to the order's target,\n"
    "else to VOLUME\\Recovery\\OEM\\TmNorvane-Nachweis. The exit code is always 0: the\n"
    "outcome is in reset-result.json and reset.log. The README has the rest.\n";

// One pass, left to right. Option names match without regard to case; the value after
// "--folder" or "--volume" is taken exactly as typed, even when it looks like an option, and
// is never validated. Anything else is ignored; what looks like an option is noted for a WARN
// line.
CommandLine ReadCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string name = ToLowerAscii(args[i]);
    if (name == "--dry-run") {
      line.dry_run = true;
    } else if (name == "--help" || name == "-h") {
      line.help = true;
    } else if (name == "--folder") {
      if (i + 1 < args.size()) line.folder = args[++i];
    } else if (name == "--volume") {
      if (i + 1 < args.size()) line.volume = args[++i];
    } else if (!args[i].empty() && args[i][0] == '-') {
      line.unknown_options.push_back(args[i]);
    }
  }
  return line;
}

RunFunction& Run() {
  static RunFunction run = RunReset;
  return run;
}

// The process-wide log stays installed (and closed) after Main returns, so it must outlive
// Main's frame. A later call of Main (tests) installs its own log first, then drops this one.
std::unique_ptr<ModuleLog>& InstalledLog() {
  static std::unique_ptr<ModuleLog> log;
  return log;
}

// The last-resort handler's line. Nothing may leave it: a failure here (a log that cannot
// even take this line) would end the process without its log closed.
void LogStopped(ModuleLog& log) noexcept {
  try {
    log.Error(CurrentFailure(), "The reset module stopped");
  } catch (...) {
    // The line reached what it could; there is nobody left to tell.
  }
}

void CloseLog(ModuleLog& log) noexcept {
  try {
    log.Dispose();
  } catch (...) {
    // Dispose lets go of every file whatever fails; nothing is left to do.
  }
}

}  // namespace

int32_t Program::Main(const std::vector<std::string>& args) {
  const CommandLine command_line = ReadCommandLine(args);
  // Whoever asks for help gets only the usage: no log, no file, and no run, whatever else the
  // line holds.
  if (command_line.help) {
    platform::Out().Write(kUsage);
    return 0;
  }

  auto owned = std::make_unique<ModuleLog>();
  ModuleLog& log = *owned;
  Internals::SetLog(&log);
  InstalledLog() = std::move(owned);

  try {
    for (const std::string& argument : command_line.unknown_options) {
      log.Warning("The argument {0} is no option and is ignored; the options are --volume, "
                  "--folder and --dry-run",
                  {argument});
    }
    if (command_line.volume || SsdTrim::IsRecoveryEnvironment()) {
      const std::string folder =
          command_line.folder ? *command_line.folder : platform::System().ProgramFolder();
      Run()(folder, log, command_line.dry_run, command_line.volume);
    } else {
      log.Write("ERROR", nullptr, "Not in WinRE; give the volume with --volume");
    }
  } catch (...) {
    LogStopped(log);
  }

  CloseLog(log);
  return 0;
}

void Program::SetRunForTesting(RunFunction run) { Run() = run ? std::move(run) : RunReset; }

}  // namespace tmnv
