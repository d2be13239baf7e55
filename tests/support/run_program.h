#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tmnv::testing_support {

struct ProgramOutput {
  int exit_code = -1;  // -1 when the program did not exit normally (killed by a signal)
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
  bool timed_out = false;  // killed (SIGKILL) because it ran longer than allowed
};

// How the program is started, beyond its arguments and environment.
struct RunOptions {
  int timeout_ms = 0;                // 0: no limit; else SIGKILL after this time
  bool close_stdin = false;          // started with the descriptor closed (else /dev/null)
  bool close_stdout = false;         // started with the descriptor closed (else a pipe)
  bool close_stderr = false;
  uint64_t address_space_bytes = 0;  // RLIMIT_AS of the program, 0: inherited
  // Started as this user, with the group of the same number and no supplementary groups (the
  // test must be root to give it); none: as the test's own user. Such a program runs from a
  // copy in a fresh folder every user can reach (under /tmp, 0755), removed when it has ended:
  // the build may lie below a folder only its owner can enter (root's home is 0700). The
  // working folder is entered before the user is taken.
  std::optional<uint32_t> user = std::nullopt;
};

// Runs a program with exactly the given environment ("NAME=value" entries; nothing is
// inherited) in the given working folder, and collects its output. Standard input is empty.
// When the program cannot be started, its standard error says which step failed and why, and
// it ends with 126 (before exec) or 127 (exec itself).
ProgramOutput RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment,
                         const std::string& working_folder);
ProgramOutput RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment,
                         const std::string& working_folder, const RunOptions& options);

// argv/envp for exec: pointers into `texts`, ended by a null pointer.
std::vector<char*> Pointers(std::vector<std::string>& texts);

// For a forked child that cannot go on: writes "test child: <step><subject> failed: <errno's
// text>" to `fd` and ends the child with `status`. Safe between fork and exec.
[[noreturn]] void ExitSayingWhy(int fd, int status, const char* step, const char* subject = "");

}  // namespace tmnv::testing_support
