#include "platform/stop_request.h"

#include <atomic>
#include <csignal>

namespace tmnv::platform::stop_request {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The first stop signal received, 0 while none came. Lock-free, so the handler may set it.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: one atomic operation, nothing else. Only the first signal is kept.
extern "C" void OnStopSignal(int signal_number) {
  int none = 0;
  received.compare_exchange_strong(none, signal_number);
}

}  // namespace

void Install() {
  for (const int signal_number : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    ::sigemptyset(&action.sa_mask);
    // Interrupted system calls go on as if nothing had happened: the run notices the flag at
    // its next safe point, never through a failing read or write.
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
  }
}

std::optional<std::string> Received() {
  switch (received.load()) {
    case 0:
      return std::nullopt;
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(received.load());
  }
}

void SetForTesting(int signal_number) { received.store(signal_number); }

}  // namespace tmnv::platform::stop_request
