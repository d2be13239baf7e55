#include "erasure_engine/file_system_record_fill.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"
#include "base/win_path.h"
#include "erasure_engine/engine_log.h"
#include "erasure_engine/free_space_reserve.h"
#include "erasure_engine/free_space_wiper.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/volumes.h"

namespace tmnv {
namespace {

using Step = EraseProgressData::ProcessingStep;
using Phase = EraseProgressData::FreeSpacePhase;
using PhaseResult = FreeSpaceWiper::PhaseResult;

// What a file record keeps for its header and the new file's own attributes; the rest of the
// record holds the file's data.
constexpr int32_t kRecordOverhead = 472;
// NTFS_VOLUME_DATA_BUFFER with its extended part.
constexpr size_t kVolumeDataBytes = 128;
constexpr size_t kVolumeDataMinimum = 64;

int32_t PayloadSize(int32_t bytes_per_record) {
  return std::max(1, bytes_per_record - kRecordOverhead);
}

// Every file and folder the run makes on a volume has a name that starts so; the records of
// such files hold nothing of anyone's deleted files.
constexpr const char* kOwnPrefix = ".tmnv_";

// Why a fill that ended without an error still left free records with old content.
std::shared_ptr<const Failure> RecordsLeft(const RecordFillResult& fill) {
  const std::string left =
      fill.Left ? std::to_string(*fill.Left) + " free file records still hold data of deleted files"
                : "the free file records of the volume cannot be read, so whether any still "
                  "holds data of deleted files is not known";
  if (fill.VolumeFull) {
    return std::make_shared<const Failure>(
        FailureFromWin32(win32::kDiskFull, "The volume has no room for another record file; " +
                                               left + "."));
  }
  std::string message = left + " after " + std::to_string(fill.Files) + " record files.";
  message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  return std::make_shared<const Failure>(FailureKind::kIo, message);
}

// Deletes the record folder with all its files, through the held folder. A failure is logged
// and returned: the files left hold records of the table and space of the volume, as an
// undeleted fill file does.
std::shared_ptr<const Failure> RemoveRecordFolder(platform::HeldFolder& folder) {
  try {
    folder.DeleteTree();
    return nullptr;
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Failed to clean up temp directory: {0}", {folder.Path()});
    return failure;
  }
}

// Steps of the phase between making the record folder and removing it.
PhaseResult FillRecordFolder(const Eal::RegionProperty& region, platform::HeldFolder& folder,
                             const FillMethodList& passes, const EraseProgressCallback& callback,
                             bool keep_free_for_windows, int64_t& record_bytes_total) {
  // The table's length and its free records are asked of the volume's root, never of the
  // record folder's path: the folder is held, but its name may by now hold a link to another
  // volume, whose figures would then judge this one's records.
  const std::string& root = region.DeviceName;
  int32_t bytes_per_record = 0;
  int64_t mft_length = 0;
  if (!FileSystemRecordFill::TryGetVolumeData(root, bytes_per_record, mft_length)) {
    const Failure failure(FailureKind::kIo, "The MFT of the volume cannot be read.");
    FreeSpaceWiper::ReportError(callback, Phase::FileSystemRecords, root, &failure);
    return PhaseResult::Failed;
  }

  const int64_t record_count = mft_length / bytes_per_record;
  const int32_t payload = PayloadSize(bytes_per_record);
  if (passes.empty()) {
    throw Failure(FailureKind::kArgument, "The erase method has no passes.");
  }
  // Every record file carries the same bytes: the first pass's pattern, made once.
  std::vector<uint8_t> pattern(static_cast<size_t>(payload));
  passes.front()->Fill(pattern, 0, payload);

  const auto scheme = FreeSpaceWiper::RecordFileScheme(keep_free_for_windows);
  const FreeSpaceWiper::RecordFileNaming& file_name = scheme.first;
  const FreeSpaceWiper::RecordFileFlush& flush_file = scheme.second;
  const int64_t reserve = keep_free_for_windows ? FreeSpaceReserve::BytesFor(root) : 0;

  FileSystemRecordFill::ReserveReached reserve_reached;
  if (reserve > 0) {
    reserve_reached = [&root, reserve] {
      const std::optional<int64_t> free = FreeSpaceReserve::FreeBytes(root);
      return free && *free <= reserve;
    };
  }
  const auto read_mft_length = [&root]() -> std::optional<int64_t> {
    int32_t record = 0;
    int64_t length = 0;
    if (!FileSystemRecordFill::TryGetVolumeData(root, record, length)) {
      return std::nullopt;
    }
    return length;
  };
  // Record files made so far, for the progress a count sends on its way.
  int64_t files_made = 0;
  const auto create_file = [&](int64_t index) {
    auto made =
        FreeSpaceWiper::CreateRecordFile(folder, file_name(index), pattern, flush_file(index));
    if (made.first == RecordFileOutcome::Created) files_made = index + 1;
    return made;
  };
  const auto progress = [&](int64_t files) {
    EraseProgressData event;
    event.ProcessStep = Step::Progress;
    event.Phase = Phase::FileSystemRecords;
    event.ItemName = root;
    event.ItemCurrent = CapToInt32(files);
    event.ItemTotal = CapToInt32(record_count);
    event.Pass = 1;
    event.PassCount = 1;
    event.Percent =
        ToPercent(static_cast<double>(files) * 100.0 / static_cast<double>(record_count));
    event.RecordBytesWritten = files * payload;
    return FreeSpaceWiper::InvokeCallback(callback, event);
  };

  // The run's own record files are told by their names' prefix, wherever in the table. The
  // table of a large volume takes seconds to read: the progress is asked between its reads,
  // so that a stop is heard during the count too.
  const auto count_left = [&](bool& stopped) -> std::optional<int64_t> {
    platform::FreeFileRecords records;
    uint32_t error = 0;
    const std::function<bool()> go_on = [&] {
      stopped = stopped || !progress(files_made);
      return !stopped;
    };
    try {
      if (!platform::VolumeIo().CountFreeFileRecords(root, kOwnPrefix, records, error, go_on) ||
          stopped) {
        return std::nullopt;
      }
    } catch (const Failure&) {
      return std::nullopt;  // a table that cannot be read is a count not made
    }
    return records.holding_old;
  };

  const RecordFillResult fill = FileSystemRecordFill::Run(
      read_mft_length, create_file, record_count, progress, reserve_reached, count_left);
  record_bytes_total += fill.Files * payload;

  if (fill.Cancelled) return PhaseResult::Cancelled;
  const std::string prefix = "File system records of " + root + ": ";
  if (fill.KeptFree) {
    engine_log::Write("INFO", prefix + "stopped after " + std::to_string(fill.Files) + " files, " +
                                  std::to_string(reserve) + " bytes kept free for Windows");
  }
  if (!fill.Error) {
    engine_log::Write("INFO", prefix + std::to_string(fill.Files) +
                                  " overwritten, all free ones: " +
                                  (fill.AllFreeUsed ? "True" : "False"));
  }
  // Free records were left as they were: the run must not count as a complete erasure, so
  // the phase fails with what stopped it. Only the reserve kept for Windows is no failure.
  const std::shared_ptr<const Failure> stop =
      fill.Error ? fill.Error : fill.AllFreeUsed || fill.KeptFree ? nullptr : RecordsLeft(fill);
  if (stop) {
    engine_log::Write("WARN", prefix + "stopped after " + std::to_string(fill.Files) +
                                  " files: " + stop->Message());
    FreeSpaceWiper::ReportError(callback, Phase::FileSystemRecords, root, stop.get());
    return PhaseResult::Failed;
  }
  return FreeSpaceWiper::ReportFilesystemRecordsComplete(
      root, fill.Files * payload, fill.Files, fill.AllFreeUsed ? fill.Files : record_count,
      callback);
}

}  // namespace

// --- FileSystemRecordFill ----------------------------------------------------------------------

RecordFillResult FileSystemRecordFill::Run(const ReadMftLength& read_mft_length,
                                           const CreateFile& create_file, int64_t most_files,
                                           const Progress& progress,
                                           const ReserveReached& reserve_reached,
                                           const CountLeft& count_left) {
  RecordFillResult result;
  const std::optional<int64_t> before = read_mft_length();
  if (!before) {
    result.Error =
        std::make_shared<const Failure>(FailureKind::kIo, "The size of the MFT cannot be read.");
    return result;
  }
  const auto count = [&] {
    bool stopped = false;
    result.Left = count_left(stopped);
    if (stopped) {
      result.Left.reset();
      result.Cancelled = true;
      return false;
    }
    result.AllFreeUsed = result.Left && *result.Left == 0;
    return result.AllFreeUsed;
  };
  std::optional<int64_t> fewest;
  int stalled = 0;
  // Each file takes at most one record, so a count of L cannot reach none before L more files
  // exist: counting sooner would read the whole table again for nothing.
  int64_t next_count = 0;
  int64_t i = 0;
  while (i < most_files) {
    auto [outcome, failure] = create_file(i);
    result.Files = i;
    if (outcome == RecordFileOutcome::VolumeFull) {
      result.VolumeFull = !count() && !result.Cancelled;
      return result;
    }
    if (outcome == RecordFileOutcome::Failed) {
      result.Error = std::move(failure);
      return result;
    }
    result.Files = ++i;
    if (i % kCheckEvery != 0) continue;
    if (!progress(i)) {
      result.Cancelled = true;
      return result;
    }
    // Before the table grows its free records are still being handed out; counting them then
    // would only cost a read of the whole table.
    if (i >= next_count && GrewFrom(*before, read_mft_length)) {
      if (count() || result.Cancelled) return result;
      next_count = i + std::max(result.Left.value_or(0), kCheckEvery);
      if (result.Left && (!fewest || *result.Left < *fewest)) {
        fewest = result.Left;
        stalled = 0;
      } else if (++stalled >= kStalledChecks) {
        return result;
      }
    }
    if (reserve_reached && reserve_reached()) {
      result.KeptFree = true;
      return result;
    }
  }
  result.Files = i;
  count();
  return result;
}

bool FileSystemRecordFill::GrewFrom(int64_t before, const ReadMftLength& read_mft_length) {
  const std::optional<int64_t> now = read_mft_length();
  return now && *now > before;
}

bool FileSystemRecordFill::TryGetVolumeData(const std::string& path, int32_t& bytes_per_record,
                                            int64_t& mft_length) {
  bytes_per_record = 0;
  mft_length = 0;
  std::array<uint8_t, kVolumeDataBytes> buffer{};
  uint32_t returned = 0;
  uint32_t error = 0;
  try {
    if (!platform::VolumeIo().QueryNtfsVolumeData(path, buffer, returned, error)) return false;
  } catch (const Failure&) {
    return false;  // a volume that cannot answer is a volume without the data
  }
  if (returned < kVolumeDataMinimum) return false;
  std::memcpy(&bytes_per_record, buffer.data() + 48, sizeof bytes_per_record);
  std::memcpy(&mft_length, buffer.data() + 56, sizeof mft_length);
  return bytes_per_record > 0 && mft_length > 0;
}

std::string FileSystemRecordFill::FileName(int64_t index) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%08llX",
                static_cast<unsigned long long>(static_cast<uint64_t>(index)));
  return std::string(digits) + ".TNV";
}

bool FileSystemRecordFill::FlushAfter(int64_t index) { return (index + 1) % 256 == 0; }

// --- FreeSpaceWiper: the record phase ----------------------------------------------------------

FreeSpaceWiper::PhaseResult FreeSpaceWiper::WipeFileSystemRecords(
    const Eal::RegionProperty& region, const FillMethodList& passes,
    const EraseProgressCallback& callback, bool keep_free_for_windows) {
  const std::string& root = region.DeviceName;
  EraseProgressData start = MilestoneEvent(Step::Started, Phase::FileSystemRecords, root);
  start.Percent = 0;
  if (!InvokeCallback(callback, start)) return PhaseResult::Cancelled;

  if (!EqualsIgnoreCaseAscii(region.FileSystemName, "NTFS")) {
    return ReportFilesystemRecordsComplete(root, 0, 0, 0, callback);
  }

  std::shared_ptr<const Failure> failure;
  // Held from its making to its removal: every record file is made in this folder, whatever
  // its name in the root holds meanwhile.
  const std::unique_ptr<platform::HeldFolder> folder = CreateTempDirectory(root, failure);
  if (!folder) {
    ReportError(callback, Phase::FileSystemRecords, root, failure.get());
    return PhaseResult::Failed;
  }

  // The folder goes on every way out, and before an unexpected failure is reported.
  PhaseResult result = PhaseResult::Failed;
  std::shared_ptr<const Failure> escaped;
  try {
    result = FillRecordFolder(region, *folder, passes, callback, keep_free_for_windows,
                              FileSystemRecordBytes);
  } catch (...) {
    escaped = engine_log::CaptureCurrentFailure();
  }
  const std::shared_ptr<const Failure> left = RemoveRecordFolder(*folder);
  if (escaped) {
    engine_log::Error(*escaped, "Error wiping filesystem records on region: {0}", {root});
    ReportError(callback, Phase::FileSystemRecords, root, escaped.get());
    result = PhaseResult::Failed;
  }
  if (left) {
    ReportError(callback, Phase::FileSystemRecords, folder->Path(), left.get());
    if (result == PhaseResult::Done) result = PhaseResult::Failed;
  }
  return result;
}

std::unique_ptr<platform::HeldFolder> FreeSpaceWiper::CreateTempDirectory(
    const std::string& root, std::shared_ptr<const Failure>& failure) {
  failure.reset();
  try {
    return platform::VolumeIo().CreateHeldDirectory(
        root, ".tmnv_fsrecords_" + platform::Rng().NewGuid().ToCompact());
  } catch (...) {
    failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Failed to create temp directory on volume: {0}", {root});
    return nullptr;
  }
}

std::pair<FreeSpaceWiper::RecordFileNaming, FreeSpaceWiper::RecordFileFlush>
FreeSpaceWiper::RecordFileScheme(bool keep_free_for_windows) {
  if (keep_free_for_windows) {
    return {&FileSystemRecordFill::FileName, &FileSystemRecordFill::FlushAfter};
  }
  const std::string prefix = ".tmnv_mft_" + platform::Rng().NewGuid().ToCompact() + "_";
  return {[prefix](int64_t index) { return prefix + std::to_string(index) + ".tmp"; },
          [](int64_t) { return true; }};
}

std::pair<RecordFileOutcome, std::shared_ptr<const Failure>> FreeSpaceWiper::CreateRecordFile(
    platform::HeldFolder& folder, const std::string& name, std::span<const uint8_t> pattern,
    bool flush) {
  try {
    // The file is closed by its owner on every way out.
    const std::unique_ptr<platform::VolumeFile> file = folder.CreateFillFile(name);
    file->Write(pattern);
    if (flush) file->Flush();
    file->Close();
    return {RecordFileOutcome::Created, nullptr};
  } catch (const Failure& failure) {
    // No further file entry (while clusters are still free) means no free record is left:
    // the end this fill looks for, as much as a full volume.
    if (failure.Is(FailureKind::kIo) &&
        (IsDiskFull(failure) || failure.Win32Code() == win32::kCannotMake)) {
      return {RecordFileOutcome::VolumeFull, engine_log::CaptureCurrentFailure()};
    }
    if (failure.Is(FailureKind::kIo) || failure.Is(FailureKind::kAccessDenied)) {
      return {RecordFileOutcome::Failed, engine_log::CaptureCurrentFailure()};
    }
    throw;
  }
}

FreeSpaceWiper::PhaseResult FreeSpaceWiper::ReportFilesystemRecordsComplete(
    const std::string& root, int64_t record_bytes, int64_t files, int64_t total,
    const EraseProgressCallback& callback) {
  EraseProgressData finish = MilestoneEvent(Step::Finished, Phase::FileSystemRecords, root);
  finish.ItemCurrent = CapToInt32(files);
  finish.ItemTotal = CapToInt32(total);
  finish.Percent = 100;
  finish.RecordBytesWritten = record_bytes;
  return InvokeCallback(callback, finish) ? PhaseResult::Done : PhaseResult::Cancelled;
}

}  // namespace tmnv
