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

// How a record fill ended. At most one of Error, AllFreeUsed, Cancelled and KeptFree is set;
// with none of them the fill ended before every free record was taken.
struct RecordFillResult {
  std::shared_ptr<const Failure> Error;  // the failure that ended the fill early
  int64_t Files = 0;                     // record files created and written
  bool AllFreeUsed = false;  // counted after the fill: no free record holds old content
  bool Cancelled = false;    // the progress callback asked to stop
  bool KeptFree = false;     // the fill stopped at the reserve
  bool VolumeFull = false;   // the volume had no room for the next record file
  // Free records still holding old content when last counted; none when never counted or
  // when the count could not be made.
  std::optional<int64_t> Left;
};

// The fill loop of the file-system-record phase and what it asks of an NTFS volume. Every new
// small file takes one free record of the master file table (MFT). A growing table does not
// mean that every free record is taken: ntfs-3g hands out records onward from where it last
// took one up to the end of the space the table has, lengthening the table on the way, and
// only then comes back to the free records below. So the fill ends when a count of the free
// records finds none that still holds old content.
class FileSystemRecordFill {
 public:
  FileSystemRecordFill() = delete;

  using ReadMftLength = std::function<std::optional<int64_t>()>;
  using CreateFile =
      std::function<std::pair<RecordFileOutcome, std::shared_ptr<const Failure>>(int64_t index)>;
  using Progress = std::function<bool(int64_t files)>;
  using ReserveReached = std::function<bool()>;
  // The free records that still hold old content; none when they cannot be counted. A count
  // reads the whole table and may take long: it asks the caller's progress on the way, and
  // sets `stopped` when the progress asked to stop (the count then answers none).
  using CountLeft = std::function<std::optional<int64_t>(bool& stopped)>;

  // The growth of the table, the caller's progress and the reserve are checked after every
  // 256th file, not after each: each check costs a volume query.
  static constexpr int64_t kCheckEvery = 256;
  // Counts after the table grew in which the count of old free records did not fall before
  // the fill gives up: the records left are then out of the file system's reach. After a count
  // of L the next one waits for at least L more files.
  static constexpr int kStalledChecks = 4;

  // Creates files 0, 1, ... up to `most_files` until no free record holds old content (counted
  // once the table has grown, at a full volume and at the end), the count stops falling, the
  // volume is full, a file fails, the progress answers false (also during a count) or the
  // reserve is reached (an empty reserve test means none).
  static RecordFillResult Run(const ReadMftLength& read_mft_length, const CreateFile& create_file,
                              int64_t most_files, const Progress& progress,
                              const ReserveReached& reserve_reached, const CountLeft& count_left);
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
