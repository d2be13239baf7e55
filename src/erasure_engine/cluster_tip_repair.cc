#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/win_path.h"
#include "erasure_engine/cluster_tip_journal.h"
#include "erasure_engine/cluster_tip_wiper.h"
#include "erasure_engine/engine_log.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/tip_streams.h"

// The repair after an interrupted run: each journal left in the volume root names a stream an
// earlier run may have left longer than it was, or with the times the wipe changed.

namespace tmnv {
namespace {

using Step = EraseProgressData::ProcessingStep;
using Phase = EraseProgressData::FreeSpacePhase;

// A journal holds one line: a path of at most 32,767 UTF-16 units and a few numbers.
constexpr uint64_t kLargestJournalBytes = 1 << 20;

bool IsIoOrAccessDenied(const Failure& failure) {
  return failure.Is(FailureKind::kIo) || failure.Is(FailureKind::kAccessDenied);
}

// Where a journal line's stream is now. The journal lies in the root of the volume its lines
// name; a path under another drive letter is the same place under this root, since a volume
// may be given another letter from one start to the next.
std::string PathOnVolume(const std::string& root, const std::string& recorded) {
  if (recorded.size() >= root.size() &&
      EqualsIgnoreCaseAscii(std::string_view(recorded).substr(0, root.size()), root)) {
    return recorded;
  }
  if (recorded.size() >= 3 && IsDriveLetter(recorded[0]) && recorded[1] == ':' &&
      IsPathSeparator(recorded[2])) {
    return PathJoin(root, std::string_view(recorded).substr(3));
  }
  return recorded;
}

// A stream path as the wiper opens it, split into the file's path and the stream name as the
// stream list gives it: "C:\a.txt:z:$DATA" -> "C:\a.txt" and ":z:$DATA"; a path without the
// stream type is a main stream.
std::pair<std::string, std::string> SplitStreamPath(const std::string& path) {
  constexpr std::string_view kData = ":$DATA";
  if (path.size() > kData.size() &&
      EqualsIgnoreCaseAscii(std::string_view(path).substr(path.size() - kData.size()), kData)) {
    const size_t type = path.size() - kData.size();
    const size_t colon = type == 0 ? std::string::npos : path.rfind(':', type - 1);
    const size_t separator = path.find_last_of("\\/");
    if (colon != std::string::npos && colon + 1 < type &&
        (separator == std::string::npos || colon > separator)) {
      return {path.substr(0, colon), path.substr(colon)};
    }
  }
  return {path, std::string()};
}

// The recorded times the stream's file has now; a time not recorded (0) counts as kept.
bool HasTimes(const platform::FileTimes& now, const platform::FileTimes& recorded) {
  return (recorded.creation == 0 || now.creation == recorded.creation) &&
         (recorded.last_write == 0 || now.last_write == recorded.last_write) &&
         (recorded.last_access == 0 || now.last_access == recorded.last_access);
}

}  // namespace

bool ClusterTipWiper::RepairInterruptedWipes(const std::string& root,
                                             const EraseProgressCallback& callback) {
  std::vector<std::string> journals;
  try {
    for (const platform::DirectoryEntry& entry : platform::Files().ListDirectory(root)) {
      if (!entry.IsDirectory() && ClusterTipJournal::IsJournalName(entry.name)) {
        journals.push_back(PathJoin(root, entry.name));
      }
    }
  } catch (const tmnv::Failure& failure) {
    // The scan that follows meets the same folder and tells of it.
    if (!IsIoOrAccessDenied(failure)) throw;
    engine_log::Write("WARN",
                      "Cluster tips: no journals of an interrupted run looked for in {0}: {1}",
                      {root, failure.Message()});
    return true;
  }
  if (journals.empty()) return true;

  int32_t restored = 0;
  for (const std::string& journal : journals) {
    std::optional<std::string> stream_path;
    try {
      const std::optional<ClusterTipJournal::Entry> entry = ClusterTipJournal::ParseLine(
          platform::Files().ReadAllBytes(journal, kLargestJournalBytes));
      if (entry) {
        stream_path = PathOnVolume(root, entry->path);
        if (RepairStream(*stream_path, *entry, journal) == Repair::kRestored) ++restored;
      } else {
        engine_log::Debug("Cluster tips: the journal {0} holds no whole line", {journal});
      }
    } catch (...) {
      // The journal stays: it is the only record of what the stream needs.
      const auto failure = engine_log::CaptureCurrentFailure();
      const std::string item = stream_path.value_or(journal);
      engine_log::Error(*failure,
                        "Cluster tips: {0} could not be restored after an interrupted run; the "
                        "journal {1} stays",
                        {item, journal});
      EraseProgressData error;
      error.ProcessStep = Step::Progress;
      error.Phase = Phase::ClusterTips;
      error.ItemName = item;
      error.IsError = true;
      error.Win32Error = static_cast<int32_t>(failure->Win32Code());
      if (!InvokeCallback(callback, error)) {
        Cancelled = true;
        return false;
      }
      continue;
    }
    try {
      platform::Files().SetAttributes(journal, platform::attr::kNormal);
      platform::Files().DeleteFile(journal);
    } catch (const tmnv::Failure& failure) {
      if (!IsIoOrAccessDenied(failure)) throw;
      engine_log::Write("WARN", "Cluster tips: journal {0} not deleted: {1}",
                        {journal, failure.Message()});
    }
  }
  engine_log::Write("WARN",
                    "Cluster tips on {0}: {1} streams restored from an interrupted run ({2} "
                    "journals found)",
                    {root, restored, CapToInt32(static_cast<int64_t>(journals.size()))});
  return true;
}

ClusterTipWiper::Repair ClusterTipWiper::RepairStream(const std::string& path,
                                                      const ClusterTipJournal::Entry& entry,
                                                      const std::string& journal) {
  const auto [file, stream_name] = SplitStreamPath(path);
  std::unique_ptr<platform::TipStream> stream;
  try {
    stream = platform::TipStreamIo().OpenExclusive(file, stream_name);
  } catch (const tmnv::Failure& failure) {
    if (!failure.Is(FailureKind::kFileNotFound) && !failure.Is(FailureKind::kDirectoryNotFound)) {
      throw;
    }
    engine_log::Debug("Cluster tips: {0}, named by the journal {1}, no longer exists; left alone",
                      {path, journal});
    return Repair::kLeftAlone;
  }
  Repair result = Repair::kLeftAlone;
  try {
    result = [&] {
      const FileIdentity identity = GetFileIdentity(*stream);
      if (identity.VolumeSerialNumber != entry.volume_serial_number ||
          identity.FileIndex != entry.file_index) {
        engine_log::Debug(
            "Cluster tips: {0} is another file than the journal {1} names (volume {2}, file {3}); "
            "left alone",
            {path, journal, identity.VolumeSerialNumber, identity.FileIndex});
        return Repair::kLeftAlone;
      }
      const int64_t length = stream->Length();
      if (length == entry.extended_length && length != entry.stream_length) {
        // Cut off while a pass ran: the added bytes go, and the times the cut changed come back.
        stream->SetLength(entry.stream_length);
        SetFileTimes(*stream, entry.times);
        engine_log::Write("INFO",
                          "Cluster tips: {0} cut back from {1} to {2} bytes, and its times set "
                          "back, after an interrupted run",
                          {path, length, entry.stream_length});
        return Repair::kRestored;
      }
      if (length == entry.stream_length) {
        // Cut off after the stream was shortened and before its times were set back.
        if (HasTimes(GetFileTimes(*stream), entry.times)) return Repair::kUnchanged;
        SetFileTimes(*stream, entry.times);
        engine_log::Write("INFO", "Cluster tips: times of {0} set back after an interrupted run",
                          {path});
        return Repair::kRestored;
      }
      engine_log::Debug(
          "Cluster tips: {0} has {1} bytes, neither {2} nor {3} as the journal {4} has it; left "
          "alone",
          {path, length, entry.stream_length, entry.extended_length, journal});
      return Repair::kLeftAlone;
    }();
  } catch (...) {
    try {
      stream->Close();
    } catch (...) {
      // The failure of the repair is the one that counts.
    }
    throw;
  }
  stream->Close();
  return result;
}

}  // namespace tmnv
