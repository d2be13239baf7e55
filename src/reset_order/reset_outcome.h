#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utc_time.h"

namespace tmnv {

// What the completion of the erasure record learns about a finished run. All members are given
// when it is made and none changes afterwards. `Errors` is not a copy: it is the run result's
// own list, so the result must outlive the outcome (the run builds the outcome right before it
// completes the record and drops it afterwards).
class ResetOutcome final {
 public:
  ResetOutcome(UtcTime started_utc, UtcTime ended_utc, bool completed,
               std::optional<std::string> volume, std::optional<std::string> file_system,
               std::optional<int64_t> volume_size_bytes, bool is_ssd, int64_t bytes_written,
               const std::vector<std::string>& errors, std::optional<std::string> trim)
      : started_utc_(started_utc),
        ended_utc_(ended_utc),
        completed_(completed),
        volume_(std::move(volume)),
        file_system_(std::move(file_system)),
        volume_size_bytes_(volume_size_bytes),
        is_ssd_(is_ssd),
        bytes_written_(bytes_written),
        errors_(errors),
        trim_(std::move(trim)) {}
  // A temporary list would be gone before the outcome is read.
  ResetOutcome(UtcTime, UtcTime, bool, std::optional<std::string>, std::optional<std::string>,
               std::optional<int64_t>, bool, int64_t, const std::vector<std::string>&&,
               std::optional<std::string>) = delete;

  UtcTime StartedUtc() const { return started_utc_; }
  UtcTime EndedUtc() const { return ended_utc_; }
  // The erasure ran to its end: the run's status is Completed or CompletedWithErrors.
  bool Completed() const { return completed_; }
  // Root of the Windows volume, for example C:\.
  const std::optional<std::string>& Volume() const { return volume_; }
  // None when the volume was not examined.
  const std::optional<std::string>& FileSystem() const { return file_system_; }
  const std::optional<int64_t>& VolumeSizeBytes() const { return volume_size_bytes_; }
  bool IsSsd() const { return is_ssd_; }
  // Free-space total plus file-system-record total of the engine.
  int64_t BytesWritten() const { return bytes_written_; }
  const std::vector<std::string>& Errors() const { return errors_.get(); }
  // "FileLevel", "DeleteNotification" or none (always none when IsSsd is false).
  const std::optional<std::string>& Trim() const { return trim_; }

 private:
  UtcTime started_utc_;
  UtcTime ended_utc_;
  bool completed_;
  std::optional<std::string> volume_;
  std::optional<std::string> file_system_;
  std::optional<int64_t> volume_size_bytes_;
  bool is_ssd_;
  int64_t bytes_written_;
  std::reference_wrapper<const std::vector<std::string>> errors_;
  std::optional<std::string> trim_;
};

}  // namespace tmnv
