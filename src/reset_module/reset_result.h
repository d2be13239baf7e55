#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utc_time.h"

namespace tmnv {

// The status of a run, written into the result file by its member name.
enum class ResetStatus : int32_t {
  NotStarted = 0,           // the free space was not overwritten (dry run; a new result)
  Completed = 1,            // the engine succeeded and no error text was collected
  CompletedWithErrors = 2,  // the engine ran, but failed or error texts were collected
  NoOrder = 3,              // the order could not be read; never reaches the file
  VolumeNotAvailable = 4,   // the Windows volume could not be examined
};

// The member name exactly as declared; a number outside the enumeration as its decimal text.
std::string EnumName(ResetStatus status);

// What one run learns, member for member as the result file holds it (same order). Plain
// data: nothing here checks or converts. `Errors` is the one list of error texts of the run;
// the record's outcome refers to this very list.
struct ResetResult final {
  std::optional<std::string> JobId;
  UtcTime StartedUtc;
  std::optional<UtcTime> EndedUtc;
  ResetStatus Status = ResetStatus::NotStarted;
  std::optional<std::string> Volume;
  std::optional<std::string> FileSystem;
  std::optional<std::string> Method;  // the erase method's name
  std::optional<std::string> TargetKind;
  std::optional<std::string> RunFolder;
  std::optional<bool> OldWindowsRemoved;
  std::optional<int64_t> VolumeSizeBytes;
  std::optional<std::string> RecordFile;
  int64_t FreeSpaceBytes = 0;
  int64_t FileSystemRecordBytes = 0;
  std::optional<bool> DeleteNotificationOn;
  std::optional<int64_t> FileLevelTrimBytes;
  std::vector<std::string> Errors;
};

// The text of reset-result.json: ASCII only, every member present (null included), two
// blanks of indentation, CR LF between lines and no line break at the end. Cannot fail.
std::string ResetResultJson(const ResetResult& result);

}  // namespace tmnv
