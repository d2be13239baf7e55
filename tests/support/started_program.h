#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tmnv::testing_support {

// A program started in the background, so that a test can signal it while it runs. It gets
// exactly the given environment, an empty standard input, its standard output and error in
// the file `output_path`, and the default action for every signal whatever the test runner
// ignores. The destructor kills (SIGKILL) and reaps it if it still runs.
class StartedProgram {
 public:
  StartedProgram(const std::string& binary, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment, const std::string& working_folder,
                 const std::string& output_path);
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  void Signal(int signal_number);
  // True once the program has ended; waits at most `milliseconds` for it.
  bool WaitFor(int milliseconds);
  bool Running();
  // After it ended: its exit code, or -1 when a signal ended it.
  int ExitCode() const { return exit_code_; }
  // After it ended: the signal that ended it, else 0.
  int EndSignal() const { return end_signal_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_code_ = -1;
  int end_signal_ = 0;
};

}  // namespace tmnv::testing_support
