/*
 * Forwards each engine log call to the log that Internals::Log() returns at that moment, and drops
 * it when there is none. CaptureCurrentFailure rethrows the exception in flight and copies it into
 * a shared failure, so a handler can keep it after the catch ends.
 */
#include "erasure_engine/engine_log.h"

#include "module_log/module_log.h"

namespace tmnv::engine_log {

void Write(std::string_view level, std::string_view message, const FormatArgs& args) {
  if (ModuleLog* log = Internals::Log()) log->Write(level, nullptr, message, args);
}

void Debug(std::string_view message, const FormatArgs& args) {
  if (ModuleLog* log = Internals::Log()) log->Debug(message, args);
}

void Warning(const Failure& failure, std::string_view message, const FormatArgs& args) {
  if (ModuleLog* log = Internals::Log()) log->Warning(failure, message, args);
}

void Error(const Failure& failure, std::string_view message, const FormatArgs& args) {
  if (ModuleLog* log = Internals::Log()) log->Error(failure, message, args);
}

std::shared_ptr<const Failure> CaptureCurrentFailure() {
  try {
    // Rethrows the active exception so the clauses below can sort it by type; with no exception in
    // flight, a bare throw calls std::terminate.
    throw;
  } catch (const WindowsErrorFailure& f) {
    return std::make_shared<const WindowsErrorFailure>(f);
  } catch (const Failure& f) {
    return std::make_shared<const Failure>(f);
  } catch (...) {
    // Any exception that is not a Failure becomes the failure built by CurrentFailure().
    return std::make_shared<const Failure>(CurrentFailure());
  }
}

}  // namespace tmnv::engine_log
