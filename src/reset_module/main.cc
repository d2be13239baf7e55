#include <string>
#include <vector>

#include "platform/platform.h"
#include "reset_module/program.h"

int main(int argc, char** argv) {
  tmnv::platform::OpenMissingStandardStreams();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tmnv::Program::Main(args);
}
