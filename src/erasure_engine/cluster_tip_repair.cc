#include <memory>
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
#include "platform/folders.h"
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

// Where a journal line's stream is now: the journal lies in the root of the volume its lines
// name, and a path under another drive letter is the same place under this root, since a
// volume may be given another letter from one start to the next. None for a path that does
// not lie below the root as written: another kind of path (a UNC or device path, a path of
// the platform's own form) or one with a "." or ".." step.
std::optional<std::string> PathOnVolume(const std::string& root, const std::string& recorded) {
  std::string_view below;
  bool under_root = false;
  if (recorded.size() > root.size() &&
      EqualsIgnoreCaseAscii(std::string_view(recorded).substr(0, root.size()), root)) {
    below = std::string_view(recorded).substr(root.size());
    under_root = true;
  } else if (recorded.size() > 3 && IsDriveLetter(recorded[0]) && recorded[1] == ':' &&
             IsPathSeparator(recorded[2])) {
    below = std::string_view(recorded).substr(3);
  } else {
    return std::nullopt;
  }
  for (size_t start = 0; start <= below.size();) {
    size_t end = start;
    while (end < below.size() && !IsPathSeparator(below[end])) ++end;
    const std::string_view step = below.substr(start, end - start);
    if (step == "." || step == ".." || step.starts_with(".:") || step.starts_with("..:")) {
      return std::nullopt;
    }
    start = end + 1;
  }
  return under_root ? recorded : PathJoin(root, below);
}

// The folder that holds a file: the path up to its last separator, the root itself included.
std::string FolderOf(const std::string& file) {
  const size_t separator = file.find_last_of("\\/");
  return separator == std::string::npos ? file : file.substr(0, separator + 1);
}

// The wipe lengthens a stream to the end of its last cluster: the lengthened length lies above
// the stream's length, by less than a cluster. A line that says otherwise is none the wipe
// wrote, and nothing is done after it.
bool LengthsHold(const ClusterTipJournal::Entry& entry, int64_t cluster) {
  return entry.stream_length < entry.extended_length &&
         (cluster <= 0 || entry.extended_length - entry.stream_length < cluster);
}

void WarnMalformed(const std::string& path, const ClusterTipJournal::Entry& entry,
                   const std::string& journal) {
  engine_log::Write("WARN",
                    "Cluster tips: the journal {0} gives {1} a length of {2} and a lengthened "
                    "length of {3}, which no wipe leaves; left alone",
                    {journal, path, entry.stream_length, entry.extended_length});
}

void WarnOutside(const std::string& path, const std::string& journal, const std::string& root) {
  engine_log::Write("WARN", "Cluster tips: {0}, named by the journal {1}, lies outside {2}; left alone",
                    {path, journal, root});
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
  // Listed, read and deleted through the root held: anyone may rename in a volume root, and
  // only the file that was read and judged is deleted under its name.
  std::unique_ptr<platform::Folder> held_root;
  std::vector<std::string> names;
  try {
    held_root = platform::Files().OpenFolder(root);
    for (const platform::FolderEntry& entry : held_root->List(/*kinds_only=*/true)) {
      if (!entry.IsDirectory() && ClusterTipJournal::IsJournalName(entry.name)) {
        names.push_back(entry.name);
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
  if (names.empty()) return true;

  int32_t restored = 0;
  int64_t passed_over = 0;  // held by a running run, or none of this program's
  for (const std::string& name : names) {
    const std::string journal = PathJoin(root, name);
    std::optional<std::string> stream_path;
    platform::LeftJournal found;
    try {
      found = platform::TipStreamIo().OpenLeftJournal(*held_root, name, kLargestJournalBytes);
      if (found.standing == platform::LeftJournal::Standing::kHeld) {
        engine_log::Debug("Cluster tips: the journal {0} is held by a run still at work; passed over",
                          {journal});
        ++passed_over;
        continue;
      }
      if (found.standing == platform::LeftJournal::Standing::kForeign) {
        // Nothing of a file anybody else could have put there is acted on, or deleted.
        engine_log::Write("WARN",
                          "Cluster tips: {0} is no journal this program wrote ({1}); left as it is",
                          {journal, found.why});
        ++passed_over;
        continue;
      }
      const std::optional<ClusterTipJournal::Entry> entry =
          ClusterTipJournal::ParseLine(found.content);
      if (!entry) {
        engine_log::Debug("Cluster tips: the journal {0} holds no whole line", {journal});
      } else if (!(stream_path = PathOnVolume(root, entry->path))) {
        WarnOutside(entry->path, journal, root);
      } else if (!LengthsHold(*entry, 0)) {
        WarnMalformed(*stream_path, *entry, journal);
      } else if (RepairStream(root, *stream_path, *entry, journal) == Repair::kRestored) {
        ++restored;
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
    // Windows shares a held journal with nobody, so its deletion would fail while the hold is
    // open. The run lock keeps other runs out meanwhile; a name that leads to another file than
    // the one read by now is refused, and what stands there is left alone.
    found.hold.reset();
    try {
      platform::FolderEntry read;
      read.name = name;
      read.identity = found.identity;
      held_root->SetChildAttributes(read, platform::attr::kNormal);
      held_root->RemoveChild(read);
    } catch (const tmnv::Failure& failure) {
      if (!IsIoOrAccessDenied(failure)) throw;
      engine_log::Write("WARN", "Cluster tips: journal {0} not deleted: {1}",
                        {journal, failure.Message()});
    }
  }
  const int64_t read = static_cast<int64_t>(names.size()) - passed_over;
  if (read == 0) return true;
  engine_log::Write("WARN",
                    "Cluster tips on {0}: {1} streams restored from an interrupted run ({2} "
                    "journals found)",
                    {root, restored, CapToInt32(read)});
  return true;
}

ClusterTipWiper::Repair ClusterTipWiper::RepairStream(const std::string& root,
                                                      const std::string& path,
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
      // Asked of the open stream, and of its folder with every link resolved: a link or a
      // volume mounted in a folder on the way leads no line off this volume.
      if (!stream->LiesOnVolumeOf(root) || !platform::Files().IsWithin(FolderOf(file), root)) {
        WarnOutside(path, journal, root);
        return Repair::kLeftAlone;
      }
      const FileIdentity identity = GetFileIdentity(*stream);
      if (identity.VolumeSerialNumber != entry.volume_serial_number ||
          identity.FileIndex != entry.file_index) {
        engine_log::Debug(
            "Cluster tips: {0} is another file than the journal {1} names (volume {2}, file {3}); "
            "left alone",
            {path, journal, identity.VolumeSerialNumber, identity.FileIndex});
        return Repair::kLeftAlone;
      }
      // The cluster the wipe rounded up to is the stream's own, as the wipe asked it.
      if (!LengthsHold(entry, GetStreamAllocation(*stream).ClusterSize)) {
        WarnMalformed(path, entry, journal);
        return Repair::kLeftAlone;
      }
      const int64_t length = stream->Length();
      if (length == entry.extended_length && length != entry.stream_length) {
        // Cut off while a pass ran: the added bytes go, and the times the cut changed come back.
        stream->SetLength(entry.stream_length);
        SetFileTimes(*stream, entry.times);
        // A change to a live file: it is told as one.
        engine_log::Write("WARN",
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
