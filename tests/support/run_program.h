#pragma once

#include <string>
#include <vector>

namespace tmnv::testing_support {

struct ProgramOutput {
  int exit_code = -1;  // -1 when the program did not exit normally (killed by a signal)
  int signal = 0;      // the signal that ended it, else 0
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
};

// Runs a program with exactly the given environment ("NAME=value" entries; nothing is
// inherited) in the given working folder, and collects its output. Standard input is empty.
ProgramOutput RunProgram(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment,
                         const std::string& working_folder);

}  // namespace tmnv::testing_support
