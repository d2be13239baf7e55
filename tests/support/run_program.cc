/*
 * Runs a test program in a forked child with an exact argument list and environment and collects
 * its standard output and error through two pipes. The exec arrays are built before fork, so the
 * child only redirects, changes folder, limits and drops privileges, then calls execve.
 * ExitSayingWhy reports a failed step on the error pipe. The parent polls both pipes until they
 * close, killing the child at the timeout, then reaps it.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "support/temp_folder.h"

namespace tmnv::testing_support {
// Each pointer aims into a string of `texts`, so that vector must stay alive and unchanged until
// exec; the trailing null ends the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// errno is read first, before any write can change it; writing stops at the first failed write,
// and the child ends with `status` either way.
void ExitSayingWhy(int fd, int status, const char* step, const char* subject) {
  // Between fork and exec only what is safe there: texts made before, a static one, and write.
  const char* why = ::strerrordesc_np(errno);
  if (why == nullptr) why = "unknown error";
  for (const char* part : {"test child: ", step, subject, " failed: ", why, "\n"}) {
    if (::write(fd, part, std::strlen(part)) < 0) break;
  }
  ::_exit(status);
}

ProgramOutput RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment,
                         const std::string& working_folder) {
  return RunProgram(binary, args, environment, working_folder, RunOptions{});
}

ProgramOutput RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment,
                         const std::string& working_folder, const RunOptions& options) {
  // Another user may be unable to reach the build (a checkout below root's home, 0700): such a
  // program runs from a copy in a folder every user can reach, removed when it has ended.
  std::unique_ptr<testing::TempFolder> reachable;
  std::string program = binary;
  if (options.user) {
    reachable = std::make_unique<testing::TempFolder>();
    // The copy keeps the binary's file name and gets mode 0755 so the other user can run it;
    // `reachable` removes it only when RunProgram returns, after the child is reaped.
    program = *reachable / std::filesystem::path(binary).filename().string();
    std::filesystem::copy_file(binary, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the program: exec closes them, and only the dup2
  // copies on 0, 1 and 2 remain.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = environment;
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> envp = Pointers(env_text);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Why the child ended before the program ran goes to the error pipe itself (still open
    // until exec), so that the test prints it even when the program's standard error is closed.
    const int why = err_pipe[1];
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in < 0 || dup2(null_in, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
        dup2(err_pipe[1], 2) < 0) {
      ExitSayingWhy(why, 126, "redirecting the standard descriptors");
    }
    if (chdir(working_folder.c_str()) != 0) {
      ExitSayingWhy(why, 126, "chdir to ", working_folder.c_str());
    }
    // If /dev/null came back as descriptor 0 because standard input was already closed, it is
    // standard input now and must stay open.
    if (null_in > 2) close(null_in);
    if (options.close_stdin) close(0);
    if (options.close_stdout) close(1);
    if (options.close_stderr) close(2);
    if (options.address_space_bytes != 0) {
      const rlimit limit{options.address_space_bytes, options.address_space_bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) ExitSayingWhy(why, 126, "setrlimit");
    }
    // The groups are dropped before the user, because after setresuid the child no longer has the
    // privilege to change them.
    if (options.user && (setgroups(0, nullptr) != 0 ||
                         setresgid(*options.user, *options.user, *options.user) != 0 ||
                         setresuid(*options.user, *options.user, *options.user) != 0)) {
      ExitSayingWhy(why, 126, "taking the user");
    }
    execve(program.c_str(), argv.data(), envp.data());
    ExitSayingWhy(why, 127, "execve of ", program.c_str());
  }
  // Unless the parent closes its write ends, the reads never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProgramOutput result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  while (open_count > 0) {
    int wait_ms = -1;
    // Once the deadline passes, the child is killed once, and the loop then waits with no limit
    // until both pipes reach end of file.
    if (options.timeout_ms > 0 && !result.timed_out) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        result.timed_out = true;
      } else {
        wait_ms = static_cast<int>(left.count());
      }
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }

  int status = 0;
  // Interrupted waits are retried; whichever of exit code and signal does not apply keeps its
  // default.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace tmnv::testing_support
