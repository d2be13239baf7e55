#pragma once

#include <optional>
#include <string>

// Requests from outside the process to stop the run: on Linux the signals SIGTERM, SIGINT and
// SIGHUP. A request only sets a flag; the code that does the work asks for it where stopping
// leaves nothing behind. Process-wide and thread-safe: the flag is the one piece of state that
// a signal may touch, so it lives here and not in an object of the platform.
namespace tmnv::platform::stop_request {

// From now on the stop signals set the flag instead of ending the process; a second signal
// changes nothing, so the clean-up after the first one is not cut short. A signal that was
// ignored when the process started (nohup, a background job of a shell) stays ignored. Call
// once, early, on the main thread.
void Install();

// The name of the first stop signal received ("SIGTERM"), or none.
std::optional<std::string> Received();

// Tests: behave as if the signal with that number had arrived; 0 clears the flag.
void SetForTesting(int signal_number);

}  // namespace tmnv::platform::stop_request
