#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/failure.h"
#include "platform/volumes.h"

namespace tmnv::testing {

// An in-memory volume for unit tests: a capacity counted in clusters, "disk full" (112) when a
// write would need more clusters than are free (the whole write is refused, as on Windows, or
// with `short_writes` the part that fits is written first, as on Linux),
// scripted failures per operation and n-th call, scripted answers of the free-space query and
// a log of every operation.
class FakeVolumes : public platform::Volumes {
 public:
  enum class Op {
    kGetDiskFreeSpace,
    kGetDiskFreeSpaceEx,
    kFileSystemName,
    kCreateFillFile,
    kOpenExclusive,
    kWrite,
    kSeek,
    kFlush,
    kClose,
    kSetCompressionNone,
    kFileLevelTrim,
    kFileExists,
    kDeleteFile,
    kQueryNtfsVolumeData,
    kCreateDirectory,
    kDirectoryExists,
    kDeleteDirectoryTree,
    kReleaseReservedSpace,
    kRestoreReservedSpace,  // the object ReleaseReservedSpace gave is destroyed
    kCountFreeFileRecords,
    kTrimDeletedClusters,
    kTryHold,
    kCheckEraseRights,
    kFlushVolume,
  };

  struct Record {
    Op op;
    std::string path;
    int64_t size = 0;  // bytes of a write, position of a seek, bytes of a TRIM
    bool ok = true;
  };

  struct Config {
    std::string root = "C:\\";
    std::string file_system = "NTFS";
    int64_t capacity = int64_t{1} << 30;  // bytes files can take
    int64_t metadata_bytes = 1 << 20;     // further bytes of the volume no file can take
    uint32_t cluster_size = 4096;
    uint32_t bytes_per_sector = 512;
    bool keep_content = false;  // store file bytes (small volumes only)
    // A write that does not fit takes the bytes there is room for before it is refused, as a
    // Linux file system does; else the whole write is refused, as on Windows.
    bool short_writes = false;
    // ReleaseReservedSpace gives an object (whose end is logged), as a volume that keeps
    // space back does; else none.
    bool reserved_space = false;
    std::vector<std::string> reserved_space_warnings{};  // the object's warnings
    // Free bytes the volume counts that no write reaches (GetDiskFreeSpaceEx counts them in
    // its free bytes only), and why, as its kept_from_caller answer.
    int64_t kept_bytes = 0;
    std::string kept_for{};
    // Free bytes the volume counts and passes over, as ntfs-3g's allocator does on an aged
    // volume: once no more than these are free, every write that needs a cluster is refused as
    // "full" until a file is deleted or cut back; from then on every free cluster is handed
    // out, until the next deletion made while the volume is not stuck arms the trap again (a
    // new pass in the same mount meets it again).
    int64_t passed_over_bytes = 0;
    // The passed-over bytes lie in runs of one cluster, as between the live files of a nearly
    // full aged volume: once the trap is off, a write that needs more than one new cluster
    // still reaches only the other free clusters, and when it is refused the volume is stuck
    // again (ntfs-3g's answer to a 64 KiB write there); writes of one cluster reach them all.
    bool passed_over_in_single_clusters = false;
  };

  FakeVolumes() : FakeVolumes(Config{}) {}
  explicit FakeVolumes(Config config);

  // The n-th call (from 1) of the operation raises the failure; n = 0: every call.
  void FailOn(Op op, int nth, const Failure& failure);
  void FailOn(Op op, int nth, const WindowsErrorFailure& failure);
  // For the operations that answer with a Windows code instead of a failure (GetDiskFreeSpace,
  // SetCompressionNone, FileLevelTrim, TrimDeletedClusters, QueryNtfsVolumeData): the n-th call
  // answers the code.
  void AnswerOn(Op op, int nth, uint32_t code);
  // Answers of GetDiskFreeSpaceEx's available bytes, one per call, before the real figure;
  // none in the list raises an input/output failure (code 21).
  void ScriptAvailableBytes(std::vector<std::optional<int64_t>> answers);
  // Replaces the figures GetDiskFreeSpace reports.
  void SetGeometry(platform::DiskGeometry geometry) { geometry_ = geometry; }
  // Answers QueryNtfsVolumeData (default: false, code 1).
  std::function<bool(std::span<uint8_t> out, uint32_t& returned, uint32_t& error)> ntfs_data;

  // Answers CountFreeFileRecords (default: false, code 1).
  std::function<bool(platform::FreeFileRecords& out, uint32_t& error)> free_records;
  // The table reads of one CountFreeFileRecords: its `go_on` is asked after each but the last;
  // a false answer stops the count (false, code 1223).
  int free_record_reads = 1;

  // An NTFS volume's answer to QueryNtfsVolumeData: its record size and the valid data length
  // of its master file table, which grows by `growth` once `grows_after` files (counted from
  // now, made by CreateFillFile) exist; a negative `grows_after` never grows. Its answer to
  // CountFreeFileRecords: `holding_old` free records still hold old content, and each file
  // made after the first `old_taken_after` takes one of them, as ntfs-3g comes back to the
  // lower free records only after it has handed out those further on.
  struct MasterFileTable {
    int32_t bytes_per_record = 1024;
    int64_t valid_data_length = 262144;
    int64_t grows_after = -1;
    int64_t growth = 65536;
    int64_t holding_old = 0;
    int64_t old_taken_after = 0;
  };
  void UseMasterFileTable(MasterFileTable table);
  // Runs before every operation (after its failure check), e.g. to change the volume midway.
  std::function<void(Op op, const std::string& path)> before;

  const Config& Settings() const { return config_; }
  // The volume's size: its capacity and its metadata.
  int64_t TotalBytes() const { return config_.capacity + config_.metadata_bytes; }
  int64_t FreeBytes() const;
  int64_t UsedBytes() const;
  std::vector<std::string> FilePaths() const;
  std::vector<std::string> Folders() const;
  int64_t FileLength(const std::string& path) const;
  const std::string& FileContent(const std::string& path) const;
  int OpenFiles() const;
  const std::vector<Record>& Log() const { return log_; }
  std::vector<Record> LogOf(Op op) const;
  int Calls(Op op) const;
  // Adds a file that holds space on the volume (not open).
  void AddFile(const std::string& path, int64_t length);

  // platform::Volumes
  bool GetDiskFreeSpace(const std::string& root, platform::DiskGeometry& out,
                        uint32_t& error) override;
  platform::VolumeSpace GetDiskFreeSpaceEx(const std::string& path) override;
  std::string FileSystemName(const std::string& root) override;
  // Has every right the erasure takes unless a failure is scripted.
  void CheckEraseRights(const std::string& root, bool trims) override;
  bool IsVolumeRoot(const std::string& path) override;
  // Answers SameVolume when set.
  std::function<bool(const std::string& a, const std::string& b)> same_volume;
  // True when both paths lie on this volume, or as `same_volume` answers (not logged).
  bool SameVolume(const std::string& a, const std::string& b) override;
  std::unique_ptr<platform::ReservedSpaceRelease> ReleaseReservedSpace(
      const std::string& root) override;
  // Answers `trim_answer` when set, else the code AnswerOn scripts.
  platform::FreedClustersTrim TrimDeletedClusters(const std::string& root) override;
  std::optional<platform::FreedClustersTrim> trim_answer;
  std::unique_ptr<platform::VolumeFile> CreateFillFile(const std::string& path) override;
  std::unique_ptr<platform::VolumeFile> OpenExclusive(const std::string& path) override;
  bool FileExists(const std::string& path) override;
  void DeleteFile(const std::string& path) override;
  void FlushVolume(const std::string& root) override;
  void CreateDirectory(const std::string& path) override;
  // CreateDirectory of root + name, then TryHold of it (both logged and scriptable); the held
  // folder's files are CreateFillFile calls on their paths and its DeleteTree, once its hold is
  // let go, is DeleteDirectoryTree. A hold that fails takes the folder away again.
  std::unique_ptr<platform::HeldFolder> CreateHeldDirectory(const std::string& root,
                                                            std::string_view name) override;
  bool DirectoryExists(const std::string& path) override;
  void DeleteDirectoryTree(const std::string& path) override;
  bool QueryNtfsVolumeData(const std::string& path, std::span<uint8_t> out, uint32_t& returned,
                           uint32_t& error) override;
  bool CountFreeFileRecords(const std::string& path, const std::string& own_prefix,
                            platform::FreeFileRecords& out, uint32_t& error,
                            const std::function<bool()>& go_on) override;
  // Holds the path as Windows does: while the hold lives, DeleteDirectoryTree of it fails
  // with 32.
  std::unique_ptr<platform::EntryHold> TryHold(const std::string& path) override;

 private:
  class Hold;
  class HeldDirectory;
  class File;
  struct FileState {
    int64_t length = 0;
    int64_t clusters = 0;
    std::string content;
    bool open = false;
  };
  struct Script {
    int nth = 0;
    std::exception_ptr failure;
    uint32_t code = 0;
  };

  // Counts the call, logs it and raises a scripted failure.
  void Enter(Op op, const std::string& path, int64_t size = 0);
  // The scripted code for the current call of an answering operation, or 0.
  uint32_t ScriptedCode(Op op) const;
  void MarkFailed();
  void CheckOnVolume(const std::string& path) const;
  // A path in a folder other than the root needs that folder (code 3).
  void CheckParentFolder(const std::string& path) const;
  int64_t ClustersFor(int64_t length) const;

  void FileWrite(const std::string& path, int64_t position, std::span<const uint8_t> bytes);
  // Free bytes a write may take now: all of them, less the passed-over bytes while the trap is
  // armed.
  // Free bytes a write that needs `clusters` new clusters can have.
  int64_t ReachableBytes(int64_t clusters) const;
  // A file gave clusters back: a stuck volume hands out everything again, any other arms the
  // trap.
  void ClustersGivenBack();
  void FileClosed(const std::string& path);

  Config config_;
  platform::DiskGeometry geometry_;
  std::map<std::string, FileState> files_;
  std::set<std::string> folders_;
  std::multiset<std::string> held_;
  std::map<Op, std::vector<Script>> scripts_;
  std::map<Op, int> calls_;
  std::vector<std::optional<int64_t>> available_answers_;
  std::vector<Record> log_;
  bool trap_armed_ = true;
  bool stuck_ = false;
};

}  // namespace tmnv::testing
