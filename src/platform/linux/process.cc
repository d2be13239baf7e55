#include "platform/process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/failure.h"
#include "base/text.h"
#include "platform/linux/linux_parts.h"

extern char** environ;

namespace tmnv::platform::linux_impl {
namespace {

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The Windows error code Windows gives when it cannot start a program for the same cause.
uint32_t StartErrorCode(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return win32::kFileNotFound;
    case EACCES:
    case EPERM:
      return win32::kAccessDenied;
    case ENOEXEC:
      return 193;  // not a valid application
    case ENOMEM:
    case EAGAIN:
      return 8;  // not enough memory
    default:
      return win32::kGenFailure;
  }
}

// Windows programs carry ".exe" in their name; their Linux stand-ins do not.
std::string LinuxProgramName(const std::string& program) {
  constexpr std::string_view kExe = ".exe";
  if (program.size() > kExe.size() &&
      EqualsIgnoreCaseAscii(std::string_view(program).substr(program.size() - kExe.size()), kExe)) {
    return program.substr(0, program.size() - kExe.size());
  }
  return program;
}

// Frees the spawn attribute objects on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

class LinuxProcessesImpl final : public Processes {
 public:
  ProcessWait Run(const std::string& program, const std::vector<std::string>& arguments,
                  int64_t timeout_ms) override {
    // The program's name and its arguments reach the kernel as C strings: one that holds
    // U+0000 would be started cut short, so it is an invalid name as Windows reports it.
    if (program.find('\0') != std::string::npos) throw WindowsErrorFailure(win32::kInvalidName);
    for (const std::string& argument : arguments) {
      if (argument.find('\0') != std::string::npos) throw WindowsErrorFailure(win32::kInvalidName);
    }
    const std::string name = LinuxProgramName(program);
    std::vector<std::string> argv_text;
    argv_text.reserve(arguments.size() + 1);
    argv_text.push_back(name);
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    // The child gets the three standard streams and nothing else of ours: an open log file
    // or an erasure file must not outlive the module in another process.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // Signals we block or ignore are no business of the child.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&setup.attributes, &empty);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int error =
        posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0) throw WindowsErrorFailure(StartErrorCode(error));
    return Wait(pid, timeout_ms);
  }

 private:
  // Polls in small steps: the waits are rare and short-lived, and polling needs no signal
  // handling that could disturb the rest of the process.
  static ProcessWait Wait(pid_t pid, int64_t timeout_ms) {
    const int64_t deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return ProcessWait::kEnded;
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) break;
      const int64_t step = left < 10 ? left : 10;
      timespec pause{0, static_cast<long>(step * 1'000'000)};
      nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ProcessWait::kTimedOut;
  }
};

}  // namespace

Processes* LinuxProcesses() {
  static LinuxProcessesImpl processes;
  return &processes;
}

}  // namespace tmnv::platform::linux_impl
