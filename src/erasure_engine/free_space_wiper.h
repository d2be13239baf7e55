#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "erasure_engine/cluster_tip_wiper.h"
#include "erasure_engine/erase_methods.h"
#include "erasure_engine/file_system_record_fill.h"
#include "erasure_engine/free_space_wipe_options.h"
#include "erasure_engine/progress.h"
#include "erasure_engine/region_property.h"
#include "platform/volumes.h"

namespace tmnv {

namespace platform {
class HeldFolder;
class VolumeFile;
}

// Overwrites what no file owns on one volume: the cluster tips of every file (NTFS), all free
// clusters through fill files, then the free file system records (NTFS), each phase with every
// pass of the erase method. One object per run; WipeFreeSpace is called once. Everything runs
// on the caller's thread; every callback is called synchronously on it.
class FreeSpaceWiper {
 public:
  enum class PhaseResult : int32_t {
    Done = 0,       // finished, or did not apply
    Failed = 1,     // failed and sent its error event; the run goes on and ends as failed
    Cancelled = 2,  // the callback asked to stop; the run ends at once
  };

  // The largest fill file.
  static constexpr int64_t kMaxFillFileBytes = platform::kLargestFillFile;
  static constexpr int32_t kClusterSizeFloor = 512;
  static constexpr int32_t kDefaultClusterSize = 4096;

  FreeSpaceWiper() = default;
  virtual ~FreeSpaceWiper() = default;
  FreeSpaceWiper(const FreeSpaceWiper&) = delete;
  FreeSpaceWiper& operator=(const FreeSpaceWiper&) = delete;

  // The entry. No options means a new set (the free-cluster phase alone); no callback means
  // every answer is "go on". True when every phase that ran finished or did not apply.
  bool WipeFreeSpace(const Eal::RegionProperty& region, EraseMethod method,
                     const FreeSpaceWipeOptions* options, const EraseProgressCallback& callback);

  // --- Progress ---------------------------------------------------------------------------

  // Sends one event. No callback: true. A callback that fails is logged at ERROR ("Callback
  // threw exception during free space wipe progress") and counts as false.
  static bool InvokeCallback(const EraseProgressCallback& callback, const EraseProgressData& event);
  // Builds and sends one error event; the item is left empty for the cluster-tip phase.
  static bool ReportError(const EraseProgressCallback& callback,
                          EraseProgressData::FreeSpacePhase phase, const std::string& item_name,
                          const Failure* failure);

  // True when the failure's Windows code is a disk-full answer of the volume: for the handle
  // (quota, 39) or for the volume (112).
  static bool IsDiskFull(const Failure& failure);
  // An input/output failure that is a disk-full answer: how the free-cluster fill knows that
  // the volume is full.
  static bool IsFullVolume(const Failure& failure) {
    return failure.Is(FailureKind::kIo) && IsDiskFull(failure);
  }

  // --- Phases -------------------------------------------------------------------------------

  // Runs a cluster-tip wiper over the volume and turns its outcome into events 7 or 8.
  static PhaseResult WipeClusterTipsOnVolume(ClusterTipWiper& wiper, const std::string& root,
                                             const FillMethodList& passes,
                                             const EraseProgressCallback& callback);
  // Every free cluster, once per pass, through fill files in the volume root.
  PhaseResult WipeFreeClusters(const Eal::RegionProperty& region, const FillMethodList& passes,
                               const EraseProgressCallback& callback, bool keep_free_for_windows);
  // The free records of the master file table (NTFS), with the first pass's pattern.
  virtual PhaseResult WipeFileSystemRecords(const Eal::RegionProperty& region,
                                            const FillMethodList& passes,
                                            const EraseProgressCallback& callback,
                                            bool keep_free_for_windows);

  // --- Hooks around the phases ----------------------------------------------------------

  // Calls the TRIM function; true when it reported TRIM sent.
  static bool TrimFreeSpace(const TrimVolumeFunction& trim, const std::string& root);

  struct ShadowCopyCheck {
    bool counted = false;
    int32_t found = 0;
    int32_t deleted = 0;
  };
  static ShadowCopyCheck PrepareShadowCopies(const FreeSpaceWipeOptions& options,
                                             const std::string& root);
  static std::optional<int32_t> CountShadowCopies(IVolumeShadowCopies& provider,
                                                  const std::string& root);

  // --- Free-cluster fill --------------------------------------------------------------------

  // Writes one fill file of at most `max_bytes` with the pattern and returns the bytes
  // written; `full` tells whether the volume answered "full".
  int64_t FillTempFile(const std::string& path, int64_t max_bytes, IFillMethod& pattern,
                       int32_t cluster_size, bool& full);
  // What one fill file came to: the bytes it holds, whether the volume answered "full", and
  // with which Windows code (112, or 39 when a quota is full).
  struct FillFileOutcome {
    int64_t bytes = 0;
    bool full = false;
    uint32_t full_code = win32::kDiskFull;
  };
  // Asked after each write of a fill file with the file's bytes so far; false ends the file.
  using FillFileProgress = std::function<bool(int64_t file_bytes)>;
  // FillTempFile with writes of at most `write_size` bytes. `outcome` holds the file's bytes
  // also when a failure leaves the operation: what reached the volume before it counts.
  void FillFile(const std::string& path, int64_t max_bytes, IFillMethod& pattern,
                int32_t cluster_size, int32_t write_size, const FillFileProgress& progress,
                FillFileOutcome& outcome);
  // Creates the fill file (new, write-through) and switches compression off for it.
  std::unique_ptr<platform::VolumeFile> OpenTempFile(const std::string& path);
  static void DisableCompression(platform::VolumeFile& file, const std::string& path);
  PhaseResult CompleteFreeClusters(const Eal::RegionProperty& region, const FillMethodList& passes,
                                   const EraseProgressCallback& callback, int64_t largest_pass);
  // Bytes per cluster of the volume a path lies on; 4,096 when the volume does not tell.
  int32_t GetClusterSize(const std::string& path);
  // True when no free-byte count is known or at most twice the reserve is free.
  static bool ReserveReached(std::optional<int64_t> free_bytes, int64_t reserve);
  // Hands the fill files to the LastPassFilled callback; a failure there is only logged.
  void NotifyLastPassFilled(const std::vector<std::string>& files);
  // A fill file that could not be deleted, and why.
  struct UndeletedFile {
    std::string path;
    std::shared_ptr<const Failure> failure;
  };
  // Deletes each file; the files that stay on the volume.
  static std::vector<UndeletedFile> DeleteTempFiles(const std::vector<std::string>& files);
  // Deletes one file if it exists. A failure is logged at ERROR and returned; none when the
  // file is gone.
  static std::shared_ptr<const Failure> DeleteFile(const std::string& path);

  // --- File system record fill ------------------------------------------------------------

  // Makes the record folder in the volume root and holds it from then on; none, with the
  // failure, when it cannot.
  static std::unique_ptr<platform::HeldFolder> CreateTempDirectory(
      const std::string& root, std::shared_ptr<const Failure>& failure);
  using RecordFileNaming = std::function<std::string(int64_t index)>;
  using RecordFileFlush = std::function<bool(int64_t index)>;
  // The names of the record files and which of them are flushed: with the reserve for Windows
  // the short names (FileSystemRecordFill), else names with one new GUID, each file flushed.
  static std::pair<RecordFileNaming, RecordFileFlush> RecordFileScheme(bool keep_free_for_windows);
  // Creates one record file `name` holding the pattern in the held record folder. A full
  // volume gives VolumeFull, another input/output or an access-denied failure Failed; any
  // other failure is raised.
  static std::pair<RecordFileOutcome, std::shared_ptr<const Failure>> CreateRecordFile(
      platform::HeldFolder& folder, const std::string& name, std::span<const uint8_t> pattern,
      bool flush);
  // Sends the phase's finish event.
  static PhaseResult ReportFilesystemRecordsComplete(const std::string& root, int64_t record_bytes,
                                                     int64_t files, int64_t total,
                                                     const EraseProgressCallback& callback);

  // --- State --------------------------------------------------------------------------------

  int32_t BufferSize = 65536;
  int64_t FreeSpaceBytes = 0;
  int64_t FileSystemRecordBytes = 0;
  LastPassFilledCallback LastPassFilled;

  // How often a fill file that takes long asks its caller whether to go on, in 100 ns ticks:
  // a fill file of 100 MiB can take minutes on a slow disk, and a stop must not wait for it.
  static constexpr int64_t kFillEventInterval = 20'000'000;

 protected:
  // The cluster-tip phase's worker; a test may stand in another one.
  virtual std::unique_ptr<ClusterTipWiper> NewClusterTipWiper();
};

}  // namespace tmnv
