#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/linux/linux_parts.h"

namespace tmnv::platform::linux_impl {
namespace {

class LinuxConsoleImpl final : public Console {
 public:
  // A console whose reader went away must not end the process in the middle of an erasure
  // (the fill files would stay behind): a write into a closed pipe fails instead of raising
  // SIGPIPE, and the failure is ignored.
  LinuxConsoleImpl() { ::signal(SIGPIPE, SIG_IGN); }

  void Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
};

}  // namespace

Console* LinuxConsole() {
  static LinuxConsoleImpl console;
  return &console;
}

}  // namespace tmnv::platform::linux_impl

namespace tmnv::platform {

void OpenMissingStandardStreams() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one: the lower ones are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace tmnv::platform
