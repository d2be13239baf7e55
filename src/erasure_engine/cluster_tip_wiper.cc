/*
 * Overwrites the slack past each stream's end within its last cluster, for every file a volume
 * scan lists. WipeClusterTips checks its arguments, resets the counters and failure state, and
 * hands the root to WipeFiles. WipeFiles repairs what an interrupted run left, scans, opens a
 * journal and walks the list. For each file it calls WipeFileClusterTips, which wipes the main
 * stream and then each named stream through WipeStreamClusterTip. Cancelled, CurrentFileSkipped,
 * unrestored_stream_ and Journal are shared across these calls. A stream whose length cannot be
 * restored ends the whole wipe after its file.
 */
#include "erasure_engine/cluster_tip_wiper.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "base/win_path.h"
#include "erasure_engine/cluster_tip_journal.h"
#include "erasure_engine/engine_log.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/tip_streams.h"

namespace tmnv {
namespace {

using Step = EraseProgressData::ProcessingStep;
using Phase = EraseProgressData::FreeSpacePhase;

// Sparse, reparse point, compressed, offline, encrypted: the stream is not stored as plain
// clusters, so its tip is not where the length says.
constexpr uint32_t kBarringAttributes = 0x5E00;
// The largest value an int32_t holds, so that a tip, which is always smaller than a cluster,
// survives the int32_t cast passed to Fill.
constexpr int64_t kLargestClusterSize = 2147483647;

// Stream enumeration reports the main stream under this name, compared without regard to case.
// WipeFileClusterTips has already handled that stream by its plain file name, so it is skipped in
// the named-stream loop.
bool IsMainStream(const std::string& name) { return EqualsIgnoreCaseAscii(name, "::$DATA"); }

// Only an I/O failure carrying a sharing or lock violation counts as in use. Such a file is passed
// over when it is opened, instead of failing it.
bool IsInUse(const Failure& failure) {
  if (!failure.Is(FailureKind::kIo)) return false;
  const uint32_t code = failure.Win32Code();
  return code == win32::kSharingViolation || code == win32::kLockViolation;
}

}  // namespace

ClusterTipWiper::ClusterTipWiper() = default;

ClusterTipWiper::~ClusterTipWiper() {
  if (Journal) {
    try {
      Journal->Dispose();
    } catch (...) {
      // A destructor raises nothing; WipeClusterTips disposes the journal itself.
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The volume

bool ClusterTipWiper::WipeClusterTips(const std::string& volume_root, const FillMethodList& passes,
                                      const EraseProgressCallback& callback) {
  if (IsNullOrWhiteSpace(volume_root)) {
    throw tmnv::Failure(FailureKind::kArgument,
                        "Volume path cannot be null or empty. (Parameter 'volumePath')");
  }
  if (passes.empty()) {
    throw tmnv::Failure(FailureKind::kArgument,
                        "At least one fill method must be specified. (Parameter 'fillMethods')");
  }
  // Every counter and both failure slots start empty, so what the caller reads after the call
  // describes this run alone.
  Cancelled = false;
  FilesTotal = 0;
  FilesWiped = 0;
  FilesSkipped = 0;
  FilesFailed = 0;
  BytesWiped = 0;
  Failure.reset();
  scan_failure_.reset();
  unrestored_stream_.reset();

  std::string root = volume_root;
  try {
    // A Linux mount path ends with "/", which separates as well.
    if (root.back() != '\\' && root.back() != '/') root += '\\';
    const bool result = WipeFiles(root, passes, callback);
    Journal.reset();
    return result;
  } catch (...) {
    // Any exception from the wipe ends here as a logged Failure and a false result. Only the two
    // argument checks above escape to the caller.
    Failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*Failure, "Failed to wipe cluster tips on volume: {0}", {root});
    Journal.reset();
    return false;
  }
}

bool ClusterTipWiper::WipeFiles(const std::string& root, const FillMethodList& passes,
                                const EraseProgressCallback& callback) {
  // Streams an interrupted run left longer than they were get their length back before
  // anything else; the journals that name them are no files to scan.
  if (!RepairInterruptedWipes(root, callback)) return false;
  // A failure inside the scan does not stop the run here: it lands in scan_failure_ and is
  // reported only after every listed file has been handled.
  const ScannedFiles files = EnumerateFiles(root, callback);
  if (Cancelled) return false;
  // Files with named streams that the platform cannot open fail one by one; the line says why
  // once for the volume.
  const std::string unreachable = platform::TipStreamIo().NamedStreamsUnreachable(root);
  if (!unreachable.empty()) {
    engine_log::Write("WARN", "Cluster tips on {0}: named streams cannot be opened: {1}",
                      {root, unreachable});
  }

  // Made after the scan, so that the journal is never in the list.
  Journal = ClusterTipJournal::TryCreate(root);
  bool result = false;
  try {
    FilesTotal = CapToInt32(static_cast<int64_t>(files.size()));
    result = [&] {
      int32_t handled = 0;
      for (auto it = files.begin(); it != files.end(); ++it) {
        if (Cancelled) return false;
        const std::string file = *it;
        // Reset for each file. The skipped count rises only when the file wrote no bytes and a
        // stream set this flag. A file with one wiped stream and one preallocated stream counts as
        // wiped.
        CurrentFileSkipped = false;
        try {
          const int64_t written = WipeFileClusterTips(file, it.Identity(), passes);
          if (written > 0) {
            ++FilesWiped;
            BytesWiped += written;
          } else if (CurrentFileSkipped) {
            ++FilesSkipped;
          }
        } catch (...) {
          const auto failure = engine_log::CaptureCurrentFailure();
          // Expected failures such as access denied or sharing violations count as skipped with a
          // WARN line and no event. Any other failure counts as failed and sends an error event
          // whose ItemCurrent is the file's 1-based position.
          if (IsExpectedFileFailure(failure.get())) {
            ++FilesSkipped;
            engine_log::Write("WARN", "Skipping cluster tips of {0}: {1}",
                              {file, failure->Message()});
          } else {
            ++FilesFailed;
            engine_log::Error(*failure, "Failed to wipe cluster tips for file: {0}", {file});
            EraseProgressData error;
            error.ProcessStep = Step::Progress;
            error.Phase = Phase::ClusterTips;
            error.ItemName = file;
            error.ItemCurrent = handled + 1;
            error.ItemTotal = FilesTotal;
            error.IsError = true;
            error.Win32Error = static_cast<int32_t>(failure->Win32Code());
            if (!InvokeCallback(callback, error)) {
              Cancelled = true;
              return false;
            }
          }
        }
        // Checked after the catch, so it also fires when the pass that threw had its restore fail.
        // The throw reaches the outer catch, which disposes the journal so it keeps this line, and
        // then reaches WipeClusterTips.
        if (unrestored_stream_) {
          // The journal's line is the only record of the stream left longer than it was: no
          // further record may replace it.
          std::string message = "The size of " + *unrestored_stream_ +
                                " could not be restored after wiping its cluster tip";
          if (Journal) message += "; the journal " + Journal->FilePath() + " keeps its line";
          throw tmnv::Failure(FailureKind::kIo, message);
        }
        // Skipped and failed files advance the count as well, so Percent reaches 100 at the last
        // file. For example, the third of four files gives 75. FilesTotal is at least 1 whenever
        // the loop runs, so the division is never by zero.
        ++handled;
        EraseProgressData progress;
        progress.ProcessStep = Step::Progress;
        progress.Phase = Phase::ClusterTips;
        progress.ItemName = file;
        progress.ItemCurrent = handled;
        progress.ItemTotal = FilesTotal;
        progress.Pass = 1;
        progress.PassCount = CapToInt32(static_cast<int64_t>(passes.size()));
        progress.Percent = ToPercent(static_cast<double>(handled) * 100.0 / FilesTotal);
        if (!InvokeCallback(callback, progress)) {
          Cancelled = true;
          return false;
        }
      }
      engine_log::Write(
          "INFO",
          "Cluster tips on {0}: {1} of {2} files overwritten ({3} bytes), {4} skipped, {5} failed",
          {root, FilesWiped, FilesTotal, BytesWiped, FilesSkipped, FilesFailed});
      return true;
    }();
  } catch (...) {
    if (Journal) {
      try {
        // Whether a stream is still unrestored is passed on; that is the case in which the journal
        // must stay on the volume.
        Journal->Dispose(unrestored_stream_.has_value());
      } catch (...) {
        // The failure that ended the wipe is the one to report.
      }
      Journal.reset();
    }
    throw;
  }
  if (Journal) {
    Journal->Dispose(unrestored_stream_.has_value());
    Journal.reset();
  }
  // Only a run that reached its last file is turned into a failure. A cancelled or failed run
  // already returns false.
  if (result && scan_failure_) {
    // Files the scan never reached kept their tips: the phase did not do its work.
    Failure = scan_failure_;
    return false;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// One file

int64_t ClusterTipWiper::WipeFileClusterTips(const std::string& file_name,
                                             const platform::EntryIdentity& listed,
                                             const FillMethodList& passes) {
  if (file_name.empty()) {
    throw tmnv::Failure(FailureKind::kArgument,
                        "File name cannot be null or empty. (Parameter 'fileName')");
  }
  // Cleared here as well as in WipeFiles, because this method is public and can be called on its
  // own.
  CurrentFileSkipped = false;
  uint32_t attributes = 0;
  // A file skipped by rule returns 0 with CurrentFileSkipped false. WipeFiles therefore counts it
  // neither as wiped nor as skipped.
  const ClusterTipSkipReason reason = GetSkipReason(file_name, &attributes);
  if (reason != ClusterTipSkipReason::None) {
    engine_log::Debug("Skipping cluster tips for file {0}: {1}", {file_name, reason});
    return 0;
  }
  // A folder in the list stands for its named streams: it has no main stream.
  const bool folder = (attributes & platform::attr::kDirectory) != 0;
  int64_t written =
      folder ? 0 : WipeStreamClusterTip(file_name, std::nullopt, listed, passes, attributes);
  StreamList streams = EnumerateStreams(file_name);
  std::string name;
  while (streams.Next(name)) {
    // A stop between streams keeps the bytes already written for this file in the returned count.
    if (Cancelled) break;
    if (IsMainStream(name)) continue;
    written += WipeStreamClusterTip(file_name, name, listed, passes);
    // A stream left longer than it was ends the file at once.
    if (unrestored_stream_) break;
  }
  return written;
}

// ---------------------------------------------------------------------------------------------
// One stream

int64_t ClusterTipWiper::WipeStreamClusterTip(const std::string& file_name,
                                              const std::optional<std::string>& stream_name,
                                              const platform::EntryIdentity& listed,
                                              const FillMethodList& passes,
                                              std::optional<uint32_t> file_attributes) {
  // Empty for the main stream, so path is then the file name. For a named stream, path joins the
  // file name and stream name and is used in log lines and the journal.
  const std::string stream_part = stream_name.value_or(std::string());
  const std::string path = file_name + stream_part;
  std::unique_ptr<platform::TipStream> stream;
  try {
    // An exclusive open. A file held by another process is passed over without setting
    // CurrentFileSkipped.
    stream = platform::TipStreamIo().OpenExclusive(file_name, stream_part, file_attributes);
  } catch (const tmnv::Failure& failure) {
    if (!IsInUse(failure)) throw;
    engine_log::Debug("Skipping cluster tips for file in use: {0}", {path});
    return 0;
  }

  // Set just before the stream is lengthened and cleared once it is shortened again. It holds a
  // value only when a pass stopped between those two steps.
  std::optional<int64_t> restore_length;
  // However the work below ends: give the stream its length back if a pass was cut off, then
  // close it. The pass's own failure goes on to the caller.
  auto finish = [&] {
    if (restore_length) {
      try {
        stream->SetLength(*restore_length);
      } catch (...) {
        const auto failure = engine_log::CaptureCurrentFailure();
        engine_log::Error(*failure,
                          "Could not restore the size of {0} after wiping its cluster tip", {path});
        unrestored_stream_ = path;
      }
    }
    stream->Close();
  };

  int64_t result = 0;
  try {
    result = [&]() -> int64_t {
      // The stream was opened by its path, which a folder swapped for a link since the scan
      // leads elsewhere: nothing is changed before the stream is known to be the listed file's.
      CheckListedEntry(*stream, listed, path);
      // Set before any write, so that lengthening and writing leave the file's times as they were.
      // If the times cannot be kept, only a DEBUG line follows.
      KeepFileTimes(*stream);
      const int64_t length = stream->Length();
      const StreamAllocation allocation = GetStreamAllocation(*stream);
      // Streams with barring attributes, more than one link or a pending delete return 0 without
      // marking the file skipped.
      if ((allocation.FileAttributes & kBarringAttributes) != 0 || allocation.NumberOfLinks > 1 ||
          allocation.DeletePending) {
        engine_log::Debug(
            "Skipping cluster tips for file {0}: attributes {1}, {2} links, delete pending {3}",
            {path, FormatFileAttributes(allocation.FileAttributes), allocation.NumberOfLinks,
             allocation.DeletePending});
        return 0;
      }
      const int64_t cluster = allocation.ClusterSize;
      // Excludes a zero cluster size, which would divide by zero below, and sizes whose tip could
      // overflow the int32_t cast.
      if (cluster < 1 || cluster > kLargestClusterSize) return 0;
      // Rounds the length up to a whole cluster. With length 5000 and cluster 4096, end is 8192
      // and the tip is 3192. With length 8192, end is 8192 and the check below returns 0.
      const int64_t end = (length + cluster - 1) / cluster * cluster;
      // More space is allocated than the last cluster in use, for example 16384 bytes allocated
      // for a length of 5000. That space stays as it is, and the file is marked skipped.
      if (allocation.AllocationSize > end) {
        CurrentFileSkipped = true;
        engine_log::Debug(
            "Skipping cluster tips for preallocated file {0}: {1} bytes allocated, {2} bytes in "
            "use",
            {path, allocation.AllocationSize, length});
        return 0;
      }
      // With less allocated than the rounded end, such as 0 bytes allocated for a length of 500,
      // the tip is not in an allocated cluster, so nothing is written.
      if (allocation.AllocationSize < end) return 0;
      if (end <= length) return 0;

      const int64_t tip = end - length;
      std::vector<uint8_t> buffer(static_cast<size_t>(tip));
      // The line is written before the first lengthening. A run cut off during a pass leaves a
      // record that RepairInterruptedWipes can use to give the stream back its length and times.
      if (Journal) {
        const FileIdentity identity = GetFileIdentity(*stream);
        const platform::FileTimes times = GetFileTimes(*stream);
        Journal->Record(path, identity.VolumeSerialNumber, identity.FileIndex, length, end, times);
      }
      bool written = false;
      // The order inside each pass matters. restore_length is set before the stream grows, the
      // pattern goes to the old end, and the flush makes it durable before the stream is cut back
      // to its old length.
      for (const auto& pass : passes) {
        // A stop between passes still reports the tip if at least one pass was written.
        if (Cancelled) break;
        pass->Fill(buffer, 0, static_cast<int32_t>(tip));
        restore_length = length;
        stream->SetLength(end);
        stream->WriteAt(length, buffer);
        stream->FlushToDisk();
        stream->SetLength(length);
        restore_length.reset();
        written = true;
      }
      return written ? tip : 0;
    }();
  } catch (...) {
    // Restores and closes on the failure path too. An error from finish is dropped so that the
    // pass's own failure is rethrown.
    try {
      finish();
    } catch (...) {
      // The pass's failure is the one that counts; the close's is lost with it.
    }
    throw;
  }
  finish();
  return result;
}

ClusterTipWiper::StreamAllocation ClusterTipWiper::GetStreamAllocation(
    platform::TipStream& stream) {
  uint32_t error = 0;
  platform::StreamStandardInfo standard;
  // Each of the three queries raises a Windows-error failure carrying its own code.
  if (!stream.QueryStandardInfo(standard, error)) throw WindowsErrorFailure(error);
  uint32_t attributes = 0;
  if (!stream.QueryAttributes(attributes, error)) throw WindowsErrorFailure(error);
  platform::AllocationUnit unit;
  if (!stream.QueryAllocationUnit(unit, error)) throw WindowsErrorFailure(error);
  StreamAllocation allocation;
  allocation.AllocationSize = standard.allocation_size;
  // The product is formed in 64 bits so large values cannot overflow. For example, 8 sectors of
  // 512 bytes give 4096.
  allocation.ClusterSize = static_cast<int64_t>(uint64_t{unit.sectors_per_allocation_unit} *
                                                uint64_t{unit.bytes_per_sector});
  allocation.NumberOfLinks = standard.number_of_links;
  allocation.DeletePending = standard.delete_pending;
  allocation.FileAttributes = attributes;
  return allocation;
}

void ClusterTipWiper::KeepFileTimes(platform::TipStream& stream) {
  const uint32_t error = stream.KeepFileTimes();
  if (error != 0) engine_log::Debug("Could not keep the file times: {0}", {error});
}

void ClusterTipWiper::CheckListedEntry(platform::TipStream& stream,
                                       const platform::EntryIdentity& listed,
                                       const std::string& path) {
  platform::EntryIdentity opened;
  uint32_t error = 0;
  // The identity comes from the open handle and is compared with the one the scan's listing gave.
  if (!stream.QueryEntryIdentity(opened, error)) throw WindowsErrorFailure(error);
  if (opened == listed) return;
  // Not one of the failures that leave a file alone: the listed file kept its tips.
  throw tmnv::Failure(FailureKind::kInvalidOperation,
                      Win32ErrorText(win32::kCantAccessFile) + " (" + path +
                          " changed since the scan: it is another file than the one listed)",
                      HResultFromWin32(win32::kCantAccessFile));
}

platform::FileTimes ClusterTipWiper::GetFileTimes(platform::TipStream& stream) {
  platform::FileTimes times;
  uint32_t error = 0;
  if (!stream.QueryTimes(times, error)) throw WindowsErrorFailure(error);
  return times;
}

void ClusterTipWiper::SetFileTimes(platform::TipStream& stream, const platform::FileTimes& times) {
  uint32_t error = 0;
  // Raises the Windows error when the times cannot be set.
  if (!stream.SetTimes(times, error)) throw WindowsErrorFailure(error);
}

ClusterTipWiper::FileIdentity ClusterTipWiper::GetFileIdentity(platform::TipStream& stream) {
  platform::FileIdentityInfo info;
  uint32_t error = 0;
  if (!stream.QueryIdentity(info, error)) throw WindowsErrorFailure(error);
  return FileIdentity{info.volume_serial_number, info.file_index};
}

// ---------------------------------------------------------------------------------------------
// Stream list

ClusterTipWiper::StreamList::StreamList(std::unique_ptr<platform::StreamSearch> search)
    : search_(std::move(search)) {}
ClusterTipWiper::StreamList::~StreamList() = default;
ClusterTipWiper::StreamList::StreamList(StreamList&&) noexcept = default;
ClusterTipWiper::StreamList& ClusterTipWiper::StreamList::operator=(StreamList&&) noexcept =
    default;

// Only the first call can see a search that found nothing. An end-of-list code on that first call
// is raised, while the same code on a later call ends the list. Once the search is released, every
// further call returns false.
bool ClusterTipWiper::StreamList::Next(std::string& name) {
  if (!search_) return false;
  uint32_t error = 0;
  const bool first = std::exchange(first_, false);
  if (search_->Next(name, error)) return true;
  // The search is released however the list ends.
  search_.reset();
  if (!first && error == win32::kHandleEof) return false;
  throw WindowsErrorFailure(error);
}

ClusterTipWiper::StreamList ClusterTipWiper::EnumerateStreams(const std::string& file_name) {
  return StreamList(platform::TipStreamIo().FindStreams(file_name));
}

// ---------------------------------------------------------------------------------------------
// Failures, texts, events

bool ClusterTipWiper::IsExpectedFileFailure(const tmnv::Failure* failure) {
  // Access denied, file not found and folder not found are recognised by kind first. Only
  // Windows-error or I/O failures have their Win32 code checked.
  if (failure == nullptr) return false;
  if (failure->Kind() == FailureKind::kAccessDenied) return true;
  if (failure->Is(FailureKind::kFileNotFound) || failure->Is(FailureKind::kDirectoryNotFound)) {
    return true;
  }
  if (failure->Kind() != FailureKind::kWindowsError && !failure->Is(FailureKind::kIo)) {
    return false;
  }
  switch (failure->Win32Code()) {
    case win32::kFileNotFound:
    case win32::kPathNotFound:
    case win32::kAccessDenied:
    case win32::kSharingViolation:
    case win32::kLockViolation:
    case win32::kDeletePending:
    case win32::kCantAccessFile:
      return true;
    default:
      return false;
  }
}

// 0x820 gives "Archive, Compressed". A value holding any unnamed bit, such as 0x40000, is given
// whole in decimal ("262144"), not as a partial list.
std::string ClusterTipWiper::FormatFileAttributes(uint32_t attributes) {
  static constexpr std::array<std::pair<uint32_t, const char*>, 16> kNames{{
      {0x1, "ReadOnly"},
      {0x2, "Hidden"},
      {0x4, "System"},
      {0x10, "Directory"},
      {0x20, "Archive"},
      {0x40, "Device"},
      {0x80, "Normal"},
      {0x100, "Temporary"},
      {0x200, "SparseFile"},
      {0x400, "ReparsePoint"},
      {0x800, "Compressed"},
      {0x1000, "Offline"},
      {0x2000, "NotContentIndexed"},
      {0x4000, "Encrypted"},
      {0x8000, "IntegrityStream"},
      {0x20000, "NoScrubData"},
  }};
  if (attributes == 0) return "None";
  std::string text;
  uint32_t named = 0;
  for (const auto& [bit, name] : kNames) {
    if ((attributes & bit) == 0) continue;
    named |= bit;
    if (!text.empty()) text += ", ";
    text += name;
  }
  if (named != attributes) return std::to_string(attributes);
  return text;
}

bool ClusterTipWiper::InvokeCallback(const EraseProgressCallback& callback,
                                     const EraseProgressData& event) {
  // False either when the callback asks to stop or when it throws; the caller treats both as a
  // stop and sets Cancelled.
  return SendProgress(callback, event, "Callback threw exception during cluster tip wipe progress");
}

}  // namespace tmnv
