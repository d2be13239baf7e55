#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tmnv {

class ModuleLog;

namespace platform {
class VolumeFile;
}

// The TRIM side of the reset module. On an SSD the overwritten clusters are handed back to the
// storage in two ways: NTFS delete notification (deleting the fill files trims their clusters)
// and file-level TRIM of each fill file while the fill files still cover the free space.
// Stateless; everything runs on the caller's thread.
class SsdTrim {
 public:
  SsdTrim() = delete;

  // The outcome of TrimFiles. Immutable; equal when all four members are equal.
  class Result {
   public:
    Result(int64_t bytes_trimmed, bool unsupported, int32_t files_failed,
           std::optional<int32_t> last_error)
        : bytes_trimmed_(bytes_trimmed),
          unsupported_(unsupported),
          files_failed_(files_failed),
          last_error_(last_error) {}

    // Sum of the lengths of the files that were trimmed completely.
    int64_t BytesTrimmed() const { return bytes_trimmed_; }
    // The storage does not take file-level TRIM; the remaining files were not tried.
    bool Unsupported() const { return unsupported_; }
    // Files whose TRIM failed for another reason.
    int32_t FilesFailed() const { return files_failed_; }
    // The Windows error code of the last such failure; none when none failed.
    std::optional<int32_t> LastError() const { return last_error_; }

    bool operator==(const Result&) const = default;

   private:
    int64_t bytes_trimmed_;
    bool unsupported_;
    int32_t files_failed_;
    std::optional<int32_t> last_error_;
  };

  // The largest range of one file-level TRIM call (1 GiB).
  static constexpr int64_t kRangeBytes = 0x40000000;

  // True when the program runs in the Windows Recovery Environment: the key
  // HKLM\SYSTEM\CurrentControlSet\Control\MiniNT exists there. Catches nothing: a key that
  // is refused (security failure) is the caller's to handle.
  static bool IsRecoveryEnvironment();

  // Makes sure NTFS sends TRIM when files are deleted: reads DisableDeleteNotification of
  // HKLM\SYSTEM\CurrentControlSet\Control\FileSystem and, with `may_change` (in WinRE only),
  // sets it to 0. True when delete notification is on or was switched on; false when it is
  // off or its setting cannot be read or written (a WARN line says which).
  static bool EnsureDeleteNotification(ModuleLog& log, bool may_change);

  // File-level TRIM of every file, in list order. Input/output, access-denied and
  // Windows-error failures are handled file by file; any other failure leaves. A null log
  // writes nothing.
  static Result TrimFiles(const std::vector<std::string>& files, ModuleLog* log);
  // Trims one whole file (opened for this holder alone) in ranges of at most 1 GiB and returns
  // its length. Raises the failure of the first call that fails.
  static int64_t TrimFile(const std::string& path);
  // The FILE_LEVEL_TRIM input with one range: key 0, one range, offset, length (little-endian).
  static std::array<uint8_t, 24> BuildInput(int64_t offset, int64_t length);
  // One file-level TRIM call for one range; a Windows-error failure with the storage's code
  // when it fails.
  static void Trim(platform::VolumeFile& file, int64_t offset, int64_t length);
};

}  // namespace tmnv
