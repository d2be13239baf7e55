#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/failure.h"

namespace tmnv {

// What became of one record file.
enum class RecordFileOutcome : int32_t {
  Created = 0,     // the file was written
  VolumeFull = 1,  // the volume had no room for it
  Failed = 2,      // creating or writing it failed for another reason
};

// How a record fill ended. At most one of Error, AllFreeUsed, Cancelled and KeptFree is set.
struct RecordFillResult {
  std::shared_ptr<const Failure> Error;  // the failure that ended the fill early
  int64_t Files = 0;                     // record files created and written
  bool AllFreeUsed = false;              // the master file table grew: every free record was used
  bool Cancelled = false;                // the progress callback asked to stop
  bool KeptFree = false;                 // the fill stopped at the reserve
};

// The fill loop of the file-system-record phase and what it asks of an NTFS volume. Every new
// small file takes one free record of the master file table (MFT); once the table grows, no
// free record is left.
class FileSystemRecordFill {
 public:
  FileSystemRecordFill() = delete;

  using ReadMftLength = std::function<std::optional<int64_t>()>;
  using CreateFile =
      std::function<std::pair<RecordFileOutcome, std::shared_ptr<const Failure>>(int64_t index)>;
  using Progress = std::function<bool(int64_t files)>;
  using ReserveReached = std::function<bool()>;

  // The growth of the table, the caller's progress and the reserve are checked after every
  // 256th file, not after each: each check costs a volume query.
  static constexpr int64_t kCheckEvery = 256;

  // Creates files 0, 1, ... up to `most_files` until the table grows, the volume is full, a
  // file fails, the progress answers false or the reserve is reached (an empty reserve test
  // means none).
  static RecordFillResult Run(const ReadMftLength& read_mft_length, const CreateFile& create_file,
                              int64_t most_files, const Progress& progress,
                              const ReserveReached& reserve_reached);
  // True when the table's length read now is known and larger than `before`.
  static bool GrewFrom(int64_t before, const ReadMftLength& read_mft_length);

  // FSCTL_GET_NTFS_VOLUME_DATA on a path of the volume: its record size and the valid data
  // length of its table. False (both then as far as read, else 0) when the volume does not
  // answer or either is not positive; raises no failure.
  static bool TryGetVolumeData(const std::string& path, int32_t& bytes_per_record,
                               int64_t& mft_length);

  // The short record-file names: the index as at least eight upper-case hexadecimal digits and
  // ".TNV"; flushed only after every 256th file.
  static std::string FileName(int64_t index);
  static bool FlushAfter(int64_t index);
};

}  // namespace tmnv
