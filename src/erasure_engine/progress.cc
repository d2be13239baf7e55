/*
 * Helpers that progress reporting shares: readable names for the two enumerations, a builder for
 * milestone events, a sender that turns a failing callback into a stop, and two conversions that
 * fit wider numbers into the events' 32-bit fields.
 */
#include "erasure_engine/progress.h"

#include <cmath>
#include <limits>

#include "erasure_engine/engine_log.h"

namespace tmnv {

std::string EnumName(EraseProgressData::ProcessingStep step) {
  using Step = EraseProgressData::ProcessingStep;
  switch (step) {
    case Step::Enumerating:
      return "Enumerating";
    case Step::Started:
      return "Started";
    case Step::Progress:
      return "Progress";
    case Step::Finished:
      return "Finished";
  }
  // A value outside the declared members comes out as its decimal number, for example 0x800 as
  // "2048".
  return std::to_string(static_cast<int32_t>(step));
}

std::string EnumName(EraseProgressData::FreeSpacePhase phase) {
  using Phase = EraseProgressData::FreeSpacePhase;
  switch (phase) {
    case Phase::None:
      return "None";
    case Phase::ClusterTips:
      return "ClusterTips";
    case Phase::FreeSpace:
      return "FreeSpace";
    case Phase::FileSystemRecords:
      return "FileSystemRecords";
  }
  return std::to_string(static_cast<int32_t>(phase));
}

EraseProgressData MilestoneEvent(EraseProgressData::ProcessingStep step,
                                 EraseProgressData::FreeSpacePhase phase, const std::string& item) {
  EraseProgressData event;
  event.ProcessStep = step;
  event.Phase = phase;
  event.IsMilestone = true;
  event.ItemName = item;
  event.ItemCurrent = 1;
  event.ItemTotal = 1;
  return event;
}

bool SendProgress(const EraseProgressCallback& callback, const EraseProgressData& event,
                  const char* failure_message) {
  if (!callback) return true;
  try {
    // Whatever the callback returns is the answer. An exception from it becomes an ERROR line with
    // the captured failure and the same false a callback gives to stop the run.
    return callback(event);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, failure_message);
    return false;
  }
}

int32_t ToPercent(double value) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // NaN is checked first because every comparison with it is false, so it would otherwise reach
  // the cast.
  if (std::isnan(value)) return 0;
  // Out-of-range conversions are undefined in C++, so the ends are handled before the cast.
  if (value >= 2147483648.0) return kMax;
  if (value <= -2147483648.0) return kMin;
  // Inside the range the cast truncates toward zero: 99.9 gives 99, -0.5 gives 0.
  return static_cast<int32_t>(value);
}

int32_t CapToInt32(int64_t value) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Example: 3,000,000,000 gives 2,147,483,647; values from 0 up to the cap pass unchanged.
  return static_cast<int32_t>(value > kMax ? kMax : value);
}

}  // namespace tmnv
