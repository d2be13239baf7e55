/*
 * Starts a program in the background with its output in a file, then lets a test signal it, poll
 * it or wait for its end, and read how it ended. The constructor only forks and returns. WaitFor
 * reaps the child without blocking and caches the outcome in ended_, exit_code_ and end_signal_,
 * which Signal, Running and the destructor consult.
 */
#include "support/started_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "support/run_program.h"

namespace tmnv::testing_support {

StartedProgram::StartedProgram(const std::string& binary, const std::vector<std::string>& args,
                               const std::vector<std::string>& environment,
                               const std::string& working_folder, const std::string& output_path) {
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = environment;
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> envp = Pointers(env_text);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A runner that ignores or blocks signals must not decide what the program does with them.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored dispositions and the blocked mask survive execve, so both are reset here; SIGKILL
    // and SIGSTOP cannot be changed.
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_in < 0 || out < 0 || ::dup2(null_in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(out, 2) < 0) {
      // If the output file opened, the reason goes into it; otherwise it goes to the inherited
      // standard error.
      ExitSayingWhy(out < 0 ? 2 : out, 126, "redirecting the standard descriptors");
    }
    if (::chdir(working_folder.c_str()) != 0) {
      ExitSayingWhy(2, 126, "chdir to ", working_folder.c_str());
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ExitSayingWhy(2, 127, "execve of ", binary.c_str());
  }
}

StartedProgram::~StartedProgram() {
  // A child that still runs is killed and reaped, so no zombie outlives the object.
  if (ended_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void StartedProgram::Signal(int signal_number) {
  // Once the program has been reaped, its pid may belong to another process, so no signal is sent.
  if (!ended_) ::kill(pid_, signal_number);
}

bool StartedProgram::Running() { return !WaitFor(0); }

bool StartedProgram::WaitFor(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!ended_) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the program runs. Polling repeats every 20 ms, so
    // WaitFor(0) checks once and WaitFor(100) checks about six times.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended_ = true;
      if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) end_signal_ = WTERMSIG(status);
      break;
    }
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ended_;
}

}  // namespace tmnv::testing_support
