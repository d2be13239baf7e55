#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "erasure_engine/cluster_tip_journal.h"
#include "erasure_engine/erase_methods.h"
#include "erasure_engine/progress.h"
#include "erasure_engine/scanned_files.h"
#include "platform/tip_streams.h"

namespace tmnv {

// Overwrites the cluster tips of every data stream on an NTFS volume: each stream is lengthened
// to the end of its last cluster, the pass's pattern is written into the added bytes and made
// durable, and the stream is shortened back; content, length and times stay as they were. One
// wiper serves one call of WipeClusterTips; the engine's entry reads its stop flag, failure and
// counters after the call. The scan and the file-level skip rules live in cluster_tip_scan.cc,
// the repair after an interrupted run in cluster_tip_repair.cc.
class ClusterTipWiper {
 public:
  // Why a file is left alone; the member name is written in a DEBUG line.
  enum class ClusterTipSkipReason : int32_t {
    None = 0,
    NotFound = 1,
    VirtualizedLocation = 2,
    ReparsePoint = 3,
    Offline = 4,
    Compressed = 5,
    Sparse = 6,
    Encrypted = 7,
    HardLinked = 8,
  };

  // What the file system reports about one open stream.
  struct StreamAllocation {
    int64_t AllocationSize = 0;
    int64_t ClusterSize = 0;
    uint32_t NumberOfLinks = 0;
    bool DeletePending = false;
    uint32_t FileAttributes = 0;
  };

  struct FileIdentity {
    uint32_t VolumeSerialNumber = 0;
    uint64_t FileIndex = 0;
  };

  // A file's data streams, asked one at a time; the search is released with the object, also
  // when it is dropped before its end.
  class StreamList {
   public:
    explicit StreamList(std::unique_ptr<platform::StreamSearch> search);
    ~StreamList();
    StreamList(StreamList&&) noexcept;
    StreamList& operator=(StreamList&&) noexcept;
    // True with the next name; false at the end of the list. A failing first search, also one
    // that finds nothing (38), and a failing later one raise a Windows-error failure.
    bool Next(std::string& name);

   private:
    std::unique_ptr<platform::StreamSearch> search_;
    bool first_ = true;
  };

  ClusterTipWiper();
  virtual ~ClusterTipWiper();
  ClusterTipWiper(const ClusterTipWiper&) = delete;
  ClusterTipWiper& operator=(const ClusterTipWiper&) = delete;

  // Runs the phase's work below the volume root with every pass; true when the volume was
  // handled to its last file. A stop asked by the callback sets `Cancelled`; a failure that
  // ended the wipe is kept in `Failure`. A missing volume path or an empty pass list is raised.
  virtual bool WipeClusterTips(const std::string& volume_root, const FillMethodList& passes,
                               const EraseProgressCallback& callback);

  // Reads every journal an earlier, interrupted run left in the volume root and gives the
  // stream each names back its length and times where it still is that stream; then deletes
  // the journal. A stream that cannot be given back is an error event, and its journal stays.
  // Only a journal this program can have written is read (a WARN line names any other, which
  // stays), and only a stream on this volume below its root is touched (a WARN line names any
  // other); a journal another run still holds is passed over. False when the callback asked
  // to stop.
  bool RepairInterruptedWipes(const std::string& volume_root,
                              const EraseProgressCallback& callback);

  // The tips of one file's streams; the tip bytes written. Failures are raised. `listed`: the
  // identity the scan's listing gave the file (or the folder, for its named streams); a stream
  // opened by the name that belongs to another entry by now is not touched, and fails the file.
  int64_t WipeFileClusterTips(const std::string& file_name, const platform::EntryIdentity& listed,
                              const FillMethodList& passes);
  // The tip of one stream (none: the main stream) of the file `listed`; its size when a pass
  // was written, else 0. `file_attributes`: the file's attributes as the scan has just read
  // them, if it has.
  int64_t WipeStreamClusterTip(const std::string& file_name,
                               const std::optional<std::string>& stream_name,
                               const platform::EntryIdentity& listed, const FillMethodList& passes,
                               std::optional<uint32_t> file_attributes = std::nullopt);
  StreamAllocation GetStreamAllocation(platform::TipStream& stream);

  static StreamList EnumerateStreams(const std::string& file_name);
  static void KeepFileTimes(platform::TipStream& stream);
  // Raises a failure naming `path` unless the open stream belongs to the entry `listed`.
  static void CheckListedEntry(platform::TipStream& stream, const platform::EntryIdentity& listed,
                               const std::string& path);
  static FileIdentity GetFileIdentity(platform::TipStream& stream);
  static platform::FileTimes GetFileTimes(platform::TipStream& stream);
  static void SetFileTimes(platform::TipStream& stream, const platform::FileTimes& times);
  // A failure that leaves a file alone rather than failing it: access denied, a missing file
  // or folder, or a Windows code 2, 3, 5, 32, 33, 303 or 1920.
  static bool IsExpectedFileFailure(const tmnv::Failure* failure);
  // The attribute text of a DEBUG line: "Archive, Compressed", "None", or the decimal value
  // when a set bit has no name.
  static std::string FormatFileAttributes(uint32_t attributes);

  // Sends one event; a callback that fails is logged ("... cluster tip wipe progress") and
  // counts as a stop.
  static bool InvokeCallback(const EraseProgressCallback& callback, const EraseProgressData& event);

  // --- the scan and the file-level skip rules (cluster_tip_scan.cc) ---
  ScannedFiles EnumerateFiles(const std::string& volume_root,
                              const EraseProgressCallback& callback);
  // Visits a folder and the whole tree below it, depth first, without recursing on the call
  // stack. `counter` is the scan's elapsed-time counter: the tick the current interval
  // started. The walk holds each folder it lists and never follows a link or enters another
  // volume. A folder it cannot open or list, and an entry whose name Windows cannot hold
  // (files.h), keep their tips: each is an ERROR line and an error event naming it.
  void EnumerateFilesRecursive(const std::string& folder, ScannedFiles& files,
                               const EraseProgressCallback& callback, int64_t& counter);
  // `attributes`, when given, gets the file's attributes where they were read.
  static ClusterTipSkipReason GetSkipReason(const std::string& file_name,
                                            uint32_t* attributes = nullptr);
  static bool IsVirtualizedLocation(const std::string& file_name);
  static bool IsVirtualizedLocation(const std::string& file_name,
                                    const std::vector<std::string>& roots);
  // The roots asked of the platform now; IsVirtualizedLocation uses the list made at the
  // first use in the process.
  static std::vector<std::string> BuildVirtualizedRoots();
  // `links`: the count read with the file's attributes, when that read told it.
  static bool HasMultipleHardLinks(const std::string& file_name, std::optional<uint32_t> links);
  static bool IsReparsePoint(const std::string& folder);

  std::unique_ptr<ClusterTipJournal> Journal;
  std::shared_ptr<const tmnv::Failure> Failure;
  int64_t BytesWiped = 0;
  int32_t FilesTotal = 0;
  int32_t FilesWiped = 0;
  int32_t FilesSkipped = 0;
  int32_t FilesFailed = 0;
  bool Cancelled = false;
  bool CurrentFileSkipped = false;

 private:
  bool WipeFiles(const std::string& volume_root, const FillMethodList& passes,
                 const EraseProgressCallback& callback);
  enum class Repair { kRestored, kUnchanged, kLeftAlone };
  // The repair of the stream one journal line names; failures are raised.
  Repair RepairStream(const std::string& root, const std::string& path,
                      const ClusterTipJournal::Entry& entry, const std::string& journal);

  // A failure that escaped the scan: the wipe goes on with the files found, and then fails.
  std::shared_ptr<const tmnv::Failure> scan_failure_;
  // The stream whose length could not be given back; the wipe stops after its file and the
  // journal that names it stays on the volume.
  std::optional<std::string> unrestored_stream_;
};

std::string EnumName(ClusterTipWiper::ClusterTipSkipReason reason);

}  // namespace tmnv
