#include <string>
#include <vector>

#include "platform/stop_request.h"
#include "reset_module/program.h"

int main(int argc, char** argv) {
  // From the first moment on, SIGTERM, SIGINT and SIGHUP ask the run to stop instead of ending
  // the process: an erasure cut off where it stands would leave its fill files behind.
  tmnv::platform::stop_request::Install();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tmnv::Program::Main(args);
}
