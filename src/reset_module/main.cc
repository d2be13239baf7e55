#include <string>
#include <vector>

#include "reset_module/program.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tmnv::Program::Main(args);
}
