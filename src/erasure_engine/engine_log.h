#pragma once

#include <memory>
#include <string_view>

#include "base/failure.h"
#include "base/format.h"

// The engine writes through the process-wide log and writes nothing while none is installed.
namespace tmnv::engine_log {

void Write(std::string_view level, std::string_view message, const FormatArgs& args = {});
void Debug(std::string_view message, const FormatArgs& args = {});
void Warning(const Failure& failure, std::string_view message, const FormatArgs& args = {});
void Error(const Failure& failure, std::string_view message, const FormatArgs& args = {});

// The failure in flight as the system's failure, keeping its exact kind (a Windows-error
// failure keeps its code). Call only inside a catch.
std::shared_ptr<const Failure> CaptureCurrentFailure();

}  // namespace tmnv::engine_log
