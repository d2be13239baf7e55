#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tmnv {

// One progress event of the engine. Made new for each event; members an event does not use
// keep their constructor values.
class EraseProgressData {
 public:
  enum class ProcessingStep : int32_t {
    Enumerating = 0x20,  // file scan of the cluster-tip phase
    Started = 0x100,     // the run or a phase has started
    Progress = 0x200,    // progress within a phase, or an error (IsError)
    Finished = 0x400,    // a phase finished; with phase None, the whole run succeeded
  };

  enum class FreeSpacePhase : int32_t {
    None = 0,
    ClusterTips = 1,
    FreeSpace = 2,
    FileSystemRecords = 3,
  };

  ProcessingStep ProcessStep{};
  FreeSpacePhase Phase = FreeSpacePhase::None;
  std::string ItemName;
  int32_t ItemCurrent = 0;
  int32_t ItemTotal = 0;
  int32_t Pass = 0;
  int32_t PassCount = 0;
  int32_t Percent = 0;
  int64_t BytesWritten = 0;
  int64_t RecordBytesWritten = 0;
  bool IsError = false;
  int32_t Win32Error = 0;
  // What went wrong, for an error whose failure carries no Windows code (Win32Error 0, which
  // would name no cause); else empty.
  std::string ErrorMessage;
  bool IsMilestone = false;
  bool TrimSent = false;
  std::optional<int32_t> ShadowCopiesFound;
  int32_t ShadowCopiesDeleted = 0;
  std::optional<int32_t> ShadowCopiesAfter;
};

// The member names, as log lines and error texts write them.
std::string EnumName(EraseProgressData::ProcessingStep step);
std::string EnumName(EraseProgressData::FreeSpacePhase phase);

// Takes one event; true to go on, false to stop the run. An empty function is no callback.
using EraseProgressCallback = std::function<bool(const EraseProgressData&)>;

namespace Win32Error {
// The cluster-tip phase does not apply because the file system is not NTFS (information, not
// a failure of the run). The customer bit 29 marks it as the system's own code.
inline constexpr int32_t NotOnThisFileSystem = 0x20000984;
}  // namespace Win32Error

// A Started or Finished event about `item` (a milestone, ItemCurrent and ItemTotal 1).
EraseProgressData MilestoneEvent(EraseProgressData::ProcessingStep step,
                                 EraseProgressData::FreeSpacePhase phase, const std::string& item);

// Sends one event and returns the answer: true without a callback; false, with an ERROR line
// of `failure_message` (the failure attached), when the callback fails.
bool SendProgress(const EraseProgressCallback& callback, const EraseProgressData& event,
                  const char* failure_message);

// A percentage computed in double precision as a 32-bit integer: truncated toward zero, NaN
// as 0, 2^31 or more as 2,147,483,647 (and -2^31 or less as its lowest value).
int32_t ToPercent(double value);

// A count capped at the largest 32-bit value, as the events carry counts.
int32_t CapToInt32(int64_t value);

}  // namespace tmnv
