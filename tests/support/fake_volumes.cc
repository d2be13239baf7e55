/*
 * Simulates one volume under `config_.root`: a map of files with length, clusters and optional
 * content, a set of folders, and a set of held paths. Every platform call goes through Enter,
 * which counts the call for its op, appends a log record, raises any failure scripted for that
 * call number, then runs the `before` hook. Calls that answer codes read them from ScriptedCode
 * after their Enter. Space is counted in whole clusters. FileWrite can model free space that a
 * file cannot reach: the "passed over" trap is armed by a stuck write and re-armed by later
 * deletes through ClustersGivenBack. File handles keep their own write position and release the
 * file's open flag on Close or destruction.
 */
#include "support/fake_volumes.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/win_path.h"

namespace tmnv::testing {

// A handle on one path that writes at its own position; `volumes_` must outlive it.
class FakeVolumes::File : public platform::VolumeFile {
 public:
  File(FakeVolumes* volumes, std::string path) : volumes_(volumes), path_(std::move(path)) {}
  ~File() override {
    // Dropping an unclosed handle releases the file but logs no kClose.
    if (!closed_) volumes_->FileClosed(path_);
  }

  void Write(std::span<const uint8_t> bytes) override {
    // Logged with the byte count before writing; a failure inside FileWrite marks that record
    // failed.
    volumes_->Enter(Op::kWrite, path_, static_cast<int64_t>(bytes.size()));
    try {
      volumes_->FileWrite(path_, position_, bytes);
    } catch (...) {
      volumes_->MarkFailed();
      throw;
    }
    // Advanced only after a whole write succeeds; a short write raises, so the position stays
    // where it was.
    position_ += static_cast<int64_t>(bytes.size());
  }
  void Seek(int64_t position) override {
    volumes_->Enter(Op::kSeek, path_, position);
    position_ = position;
  }
  int64_t Length() override { return volumes_->FileLength(path_); }
  void Flush() override { volumes_->Enter(Op::kFlush, path_); }
  void Close() override {
    if (closed_) return;
    // A file is released even when its close reports a failure.
    closed_ = true;
    volumes_->FileClosed(path_);
    // Enter runs after the release, so a scripted Close failure still leaves the file closed, and
    // a repeated Close does nothing.
    volumes_->Enter(Op::kClose, path_);
  }
  uint32_t SetCompressionNone() override {
    volumes_->Enter(Op::kSetCompressionNone, path_);
    // The code AnswerOn scripted for this call number, else 0.
    return volumes_->ScriptedCode(Op::kSetCompressionNone);
  }
  uint32_t FileLevelTrim(std::span<const uint8_t> input) override {
    int64_t bytes = 0;
    // Reads a 32-bit count at offset 4, then for each 16-byte entry from offset 8 adds the 64-bit
    // value at its offset 8, stopping at the buffer's end. Example: 40 bytes with count 2 sums the
    // values at 16 and 32. Inputs under 8 bytes log 0.
    if (input.size() >= 8) {
      uint32_t count = 0;
      std::memcpy(&count, input.data() + 4, 4);
      for (uint32_t i = 0; i < count && 8 + 16 * (i + 1) <= input.size(); ++i) {
        uint64_t length = 0;
        std::memcpy(&length, input.data() + 8 + 16 * i + 8, 8);
        bytes += static_cast<int64_t>(length);
      }
    }
    volumes_->Enter(Op::kFileLevelTrim, path_, bytes);
    return volumes_->ScriptedCode(Op::kFileLevelTrim);
  }

 private:
  FakeVolumes* volumes_;
  std::string path_;
  int64_t position_ = 0;
  bool closed_ = false;
};

FakeVolumes::FakeVolumes(Config config) : config_(std::move(config)) {
  geometry_.bytes_per_sector = config_.bytes_per_sector;
  // Example: cluster 4096 and sector 512 give 8 sectors per cluster; total clusters are TotalBytes
  // divided by 4096, rounded down.
  geometry_.sectors_per_cluster = config_.cluster_size / config_.bytes_per_sector;
  geometry_.total_clusters = static_cast<uint64_t>(TotalBytes()) / config_.cluster_size;
}

void FakeVolumes::FailOn(Op op, int nth, const Failure& failure) {
  // An `nth` of 0 matches every call. The failure is kept as an exception_ptr and rethrown as it
  // was stored.
  scripts_[op].push_back({nth, std::make_exception_ptr(failure), 0});
}

void FakeVolumes::FailOn(Op op, int nth, const WindowsErrorFailure& failure) {
  // make_exception_ptr copies the static type, so this overload keeps a WindowsErrorFailure as
  // one.
  scripts_[op].push_back({nth, std::make_exception_ptr(failure), 0});
}

void FakeVolumes::AnswerOn(Op op, int nth, uint32_t code) {
  // A code, not an exception; only calls that read ScriptedCode see it.
  scripts_[op].push_back({nth, nullptr, code});
}

void FakeVolumes::ScriptAvailableBytes(std::vector<std::optional<int64_t>> answers) {
  available_answers_ = std::move(answers);
  // Reversed so that back() gives the answers in the order given: {100, nullopt} answers 100
  // first, then raises kNotReady.
  std::reverse(available_answers_.begin(), available_answers_.end());
}

void FakeVolumes::Enter(Op op, const std::string& path, int64_t size) {
  // Counted first, so `nth` is 1-based. Each record starts out ok and is marked failed when a
  // scripted failure strikes.
  const int call = ++calls_[op];
  log_.push_back({op, path, size, true});
  // Code scripts are skipped here; the first matching failure script raises.
  for (const Script& script : scripts_[op]) {
    if (script.failure && (script.nth == 0 || script.nth == call)) {
      MarkFailed();
      std::rethrow_exception(script.failure);
    }
  }
  // Runs only when no scripted failure struck.
  if (before) before(op, path);
}

uint32_t FakeVolumes::ScriptedCode(Op op) const {
  const auto it = scripts_.find(op);
  if (it == scripts_.end()) return 0;
  // Uses the count of the current call, so it must follow the Enter for the same op.
  const int call = calls_.at(op);
  for (const Script& script : it->second) {
    if (!script.failure && (script.nth == 0 || script.nth == call)) return script.code;
  }
  return 0;
}

// Marks the newest record, so a caller must use it before any other call is logged.
void FakeVolumes::MarkFailed() { log_.back().ok = false; }

void FakeVolumes::CheckOnVolume(const std::string& path) const {
  // A case-sensitive prefix test against the root string.
  if (path.rfind(config_.root, 0) != 0) {
    throw FailureFromWin32(win32::kPathNotFound, "FakeVolumes, path not on the volume");
  }
}

int64_t FakeVolumes::ClustersFor(int64_t length) const {
  const int64_t cluster = config_.cluster_size;
  // Rounds up: with cluster 4096, length 0 needs 0 clusters, 4096 needs 1 and 4097 needs 2.
  return (length + cluster - 1) / cluster;
}

int64_t FakeVolumes::UsedBytes() const {
  int64_t clusters = 0;
  for (const auto& [path, file] : files_) clusters += file.clusters;
  return clusters * config_.cluster_size;
}

int64_t FakeVolumes::FreeBytes() const {
  // Capacity is rounded down to whole clusters: 10000 with cluster 4096 gives 8192.
  const int64_t usable =
      config_.capacity / config_.cluster_size * static_cast<int64_t>(config_.cluster_size);
  return usable - UsedBytes();
}

std::vector<std::string> FakeVolumes::FilePaths() const {
  std::vector<std::string> paths;
  for (const auto& [path, file] : files_) paths.push_back(path);
  return paths;
}

int64_t FakeVolumes::FileLength(const std::string& path) const {
  const auto it = files_.find(path);
  // -1 marks a missing file.
  return it == files_.end() ? -1 : it->second.length;
}

const std::string& FakeVolumes::FileContent(const std::string& path) const {
  // Throws for an unknown path; the content stays empty unless `keep_content` is set.
  return files_.at(path).content;
}

int FakeVolumes::OpenFiles() const {
  return static_cast<int>(
      std::count_if(files_.begin(), files_.end(), [](const auto& f) { return f.second.open; }));
}

std::vector<FakeVolumes::Record> FakeVolumes::LogOf(Op op) const {
  std::vector<Record> out;
  for (const Record& r : log_) {
    if (r.op == op) out.push_back(r);
  }
  return out;
}

int FakeVolumes::Calls(Op op) const {
  const auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void FakeVolumes::AddFile(const std::string& path, int64_t length) {
  FileState& file = files_[path];
  file.length = length;
  file.clusters = ClustersFor(length);
  // Sets the length and clusters of a new or existing entry without a space check; the open flag
  // is left as it was.
  if (config_.keep_content) file.content.assign(static_cast<size_t>(length), '\0');
}

void FakeVolumes::FileWrite(const std::string& path, int64_t position,
                            std::span<const uint8_t> bytes) {
  FileState& file = files_.at(path);
  const int64_t end = position + static_cast<int64_t>(bytes.size());
  // A write never shrinks the file.
  const int64_t length = std::max(file.length, end);
  // The extra clusters this write needs; 0 when it stays within those already held.
  const int64_t more = ClustersFor(length) - file.clusters;
  // Fails when the new clusters' bytes exceed what can be reached now. Example: cluster 4096, one
  // new cluster and 4000 reachable bytes gives disk full.
  if (more * static_cast<int64_t>(config_.cluster_size) > ReachableBytes(more)) {
    // With `passed_over_bytes` configured, a write needing new clusters gets stuck once the trap
    // is armed, or at once in single-cluster mode. It arms the trap and marks the write stuck.
    if (more > 0 && config_.passed_over_bytes > 0 &&
        (trap_armed_ || config_.passed_over_in_single_clusters)) {
      trap_armed_ = true;
      stuck_ = true;
    }
    if (config_.short_writes) {
      // What fits: the rest of the file's last cluster and the free clusters.
      const int64_t room_end =
          (file.clusters + ReachableBytes(more) / config_.cluster_size) * config_.cluster_size;
      const int64_t fits = std::max<int64_t>(0, room_end - position);
      if (fits > 0 && fits < static_cast<int64_t>(bytes.size())) {
        FileWrite(path, position, bytes.first(static_cast<size_t>(fits)));
      }
    }
    // Raised even after a partial write, so the handle's position does not move.
    throw FailureFromWin32(win32::kDiskFull, "FakeVolumes, disk full");
  }
  file.clusters += more;
  file.length = length;
  if (config_.keep_content) {
    if (file.content.size() < static_cast<size_t>(length)) {
      file.content.resize(static_cast<size_t>(length), '\0');
    }
    // The content is already padded to `length`, so the copy stays in range.
    std::memcpy(file.content.data() + position, bytes.data(), bytes.size());
  }
}

int64_t FakeVolumes::ReachableBytes(int64_t clusters) const {
  // Free bytes, less `passed_over_bytes` when the trap is armed, or in single-cluster mode when
  // more than one cluster is asked for, floored at 0.
  if (!trap_armed_ && !(config_.passed_over_in_single_clusters && clusters > 1)) {
    return FreeBytes();
  }
  return std::max<int64_t>(0, FreeBytes() - config_.passed_over_bytes);
}

void FakeVolumes::ClustersGivenBack() {
  // The first give-back after a stuck write disarms the trap; a give-back with no stuck write
  // since arms it.
  trap_armed_ = !stuck_;
  stuck_ = false;
}

void FakeVolumes::FileClosed(const std::string& path) {
  const auto it = files_.find(path);
  if (it != files_.end()) it->second.open = false;
}

bool FakeVolumes::GetDiskFreeSpace(const std::string& root, platform::DiskGeometry& out,
                                   uint32_t& error) {
  Enter(Op::kGetDiskFreeSpace, root);
  // A scripted code answers false and leaves `out` untouched.
  error = ScriptedCode(Op::kGetDiskFreeSpace);
  if (error != 0) return false;
  out = geometry_;
  // Free clusters are computed now from FreeBytes.
  out.free_clusters = static_cast<uint64_t>(FreeBytes() / config_.cluster_size);
  return true;
}

platform::VolumeSpace FakeVolumes::GetDiskFreeSpaceEx(const std::string& path) {
  Enter(Op::kGetDiskFreeSpaceEx, path);
  // The call is logged even when the path is off the volume.
  CheckOnVolume(path);
  platform::VolumeSpace space;
  space.total_bytes = TotalBytes();
  space.available_bytes = FreeBytes();
  // Free bytes exceed available bytes by `kept_bytes`.
  space.free_bytes = space.available_bytes + config_.kept_bytes;
  space.kept_from_caller = config_.kept_for;
  if (!available_answers_.empty()) {
    const std::optional<int64_t> answer = available_answers_.back();
    available_answers_.pop_back();
    if (!answer) {
      MarkFailed();
      throw FailureFromWin32(win32::kNotReady, "FakeVolumes, no answer");
    }
    // A scripted answer replaces only `available_bytes`; `free_bytes` keeps the value computed
    // above.
    space.available_bytes = *answer;
  }
  return space;
}

std::string FakeVolumes::FileSystemName(const std::string& root) {
  Enter(Op::kFileSystemName, root);
  CheckOnVolume(root);
  return config_.file_system;
}

void FakeVolumes::CheckEraseRights(const std::string& root, bool /*trims*/) {
  Enter(Op::kCheckEraseRights, root);
  CheckOnVolume(root);
}

// An exact string match.
bool FakeVolumes::IsVolumeRoot(const std::string& path) { return path == config_.root; }

bool FakeVolumes::SameVolume(const std::string& a, const std::string& b) {
  // A test-set hook wins over the root-prefix test.
  if (same_volume) return same_volume(a, b);
  return a.rfind(config_.root, 0) == 0 && b.rfind(config_.root, 0) == 0;
}

std::unique_ptr<platform::ReservedSpaceRelease> FakeVolumes::ReleaseReservedSpace(
    const std::string& root) {
  Enter(Op::kReleaseReservedSpace, root);
  // Without reserved space the call is still logged and answers null.
  if (!config_.reserved_space) return nullptr;
  class Release : public platform::ReservedSpaceRelease {
   public:
    Release(FakeVolumes* volumes, std::string root)
        : ReservedSpaceRelease(volumes->config_.reserved_space_warnings),
          volumes_(volumes),
          root_(std::move(root)) {}
    // Logged straight into `log_`, bypassing Enter, so it is not counted in Calls and cannot be
    // scripted to fail.
    ~Release() override { volumes_->log_.push_back({Op::kRestoreReservedSpace, root_, 0, true}); }

   private:
    FakeVolumes* volumes_;
    std::string root_;
  };
  return std::make_unique<Release>(this, root);
}

platform::FreedClustersTrim FakeVolumes::TrimDeletedClusters(const std::string& root) {
  Enter(Op::kTrimDeletedClusters, root);
  // The test-set answer if any, else Refused with the scripted code (0 if none).
  if (trim_answer) return *trim_answer;
  return platform::FreedClustersTrim::Refused(ScriptedCode(Op::kTrimDeletedClusters));
}

std::unique_ptr<platform::VolumeFile> FakeVolumes::CreateFillFile(const std::string& path) {
  Enter(Op::kCreateFillFile, path);
  // Checks run in this order: on the volume, parent folder, name free. Any failure marks the
  // record failed.
  try {
    CheckOnVolume(path);
    CheckParentFolder(path);
    if (files_.count(path) != 0) {
      throw FailureFromWin32(win32::kFileExists, "FakeVolumes, file exists");
    }
  } catch (...) {
    MarkFailed();
    throw;
  }
  // A new entry, open, with length 0 and no clusters.
  files_[path].open = true;
  return std::make_unique<File>(this, path);
}

std::unique_ptr<platform::VolumeFile> FakeVolumes::OpenExclusive(const std::string& path) {
  Enter(Op::kOpenExclusive, path);
  const auto it = files_.find(path);
  if (it == files_.end()) {
    MarkFailed();
    throw FailureFromWin32(win32::kFileNotFound, "FakeVolumes, no such file");
  }
  // A file takes one open handle at a time.
  if (it->second.open) {
    MarkFailed();
    throw FailureFromWin32(win32::kSharingViolation, "FakeVolumes, file in use");
  }
  it->second.open = true;
  return std::make_unique<File>(this, path);
}

bool FakeVolumes::FileExists(const std::string& path) {
  Enter(Op::kFileExists, path);
  return files_.count(path) != 0;
}

void FakeVolumes::DeleteFile(const std::string& path) {
  Enter(Op::kDeleteFile, path);
  const auto it = files_.find(path);
  // Deleting a missing file succeeds silently.
  if (it == files_.end()) return;
  if (it->second.open) {
    MarkFailed();
    throw FailureFromWin32(win32::kSharingViolation, "FakeVolumes, file in use");
  }
  // Only a file that held clusters gives them back, so deleting an empty file leaves the trap as
  // it is.
  const bool gave_back = it->second.clusters > 0;
  files_.erase(it);
  if (gave_back) ClustersGivenBack();
}

void FakeVolumes::FlushVolume(const std::string& root) {
  Enter(Op::kFlushVolume, root);
}

void FakeVolumes::CheckParentFolder(const std::string& path) const {
  // Example: root "D:\" and path "D:\a\b.bin" give parent "D:\a\", which is not the root, so
  // folders_ must hold "D:\a". A path with no separator passes.
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return;
  const std::string parent = path.substr(0, slash + 1);
  if (parent == config_.root || folders_.count(path.substr(0, slash)) != 0) return;
  throw FailureFromWin32(win32::kPathNotFound, "FakeVolumes, no such folder");
}

std::vector<std::string> FakeVolumes::Folders() const {
  return std::vector<std::string>(folders_.begin(), folders_.end());
}

void FakeVolumes::CreateDirectory(const std::string& path) {
  Enter(Op::kCreateDirectory, path);
  try {
    CheckOnVolume(path);
    CheckParentFolder(path);
    // The name must be free of both files and folders.
    if (folders_.count(path) != 0 || files_.count(path) != 0) {
      throw FailureFromWin32(win32::kAlreadyExists, "FakeVolumes, name exists");
    }
  } catch (...) {
    MarkFailed();
    throw;
  }
  folders_.insert(path);
}

bool FakeVolumes::DirectoryExists(const std::string& path) {
  Enter(Op::kDirectoryExists, path);
  return folders_.count(path) != 0;
}

class FakeVolumes::Hold final : public platform::EntryHold {
 public:
  Hold(FakeVolumes* volumes, std::string path) : volumes_(volumes), path_(std::move(path)) {
    // Marks the path held while the Hold lives; DeleteDirectoryTree refuses held paths.
    volumes_->held_.insert(path_);
  }
  ~Hold() override { volumes_->held_.erase(volumes_->held_.find(path_)); }

 private:
  FakeVolumes* volumes_;
  std::string path_;
};

std::unique_ptr<platform::EntryHold> FakeVolumes::TryHold(const std::string& path) {
  Enter(Op::kTryHold, path);
  // Succeeds unless a failure was scripted for this call.
  return std::make_unique<Hold>(this, path);
}

class FakeVolumes::HeldDirectory final : public platform::HeldFolder {
 public:
  HeldDirectory(FakeVolumes* volumes, std::string path, std::unique_ptr<platform::EntryHold> hold)
      : volumes_(volumes), path_(std::move(path)), hold_(std::move(hold)) {}

  const std::string& Path() const override { return path_; }
  std::unique_ptr<platform::VolumeFile> CreateFillFile(std::string_view name) override {
    return volumes_->CreateFillFile(PathJoin(path_, name));
  }
  void DeleteTree() override {
    // The hold is dropped first; otherwise DeleteDirectoryTree would find the folder held and
    // refuse.
    hold_.reset();
    volumes_->DeleteDirectoryTree(path_);
  }

 private:
  FakeVolumes* volumes_;
  std::string path_;
  std::unique_ptr<platform::EntryHold> hold_;
};

std::unique_ptr<platform::HeldFolder> FakeVolumes::CreateHeldDirectory(const std::string& root,
                                                                      std::string_view name) {
  const std::string path = PathJoin(root, name);
  CreateDirectory(path);
  std::unique_ptr<platform::EntryHold> hold;
  try {
    hold = TryHold(path);
  } catch (...) {
    // If TryHold raises, the new folder is removed again without a log record, so a failed create
    // leaves no folder.
    folders_.erase(path);
    throw;
  }
  return std::make_unique<HeldDirectory>(this, path, std::move(hold));
}

void FakeVolumes::DeleteDirectoryTree(const std::string& path) {
  Enter(Op::kDeleteDirectoryTree, path);
  // Only the exact path is checked, so a held path deeper inside does not block the delete.
  if (held_.contains(path)) {
    MarkFailed();
    throw FailureFromWin32(win32::kSharingViolation, "FakeVolumes, folder held");
  }
  // Example: with path "D:\a", "D:\a\x" is inside but "D:\ab" is not.
  const auto inside = [&path](const std::string& other) {
    return other == path || (other.size() > path.size() && other.rfind(path, 0) == 0 &&
                             (other[path.size()] == '\\' || other[path.size()] == '/'));
  };
  // Any open file inside fails the whole delete before anything is erased.
  for (const auto& [file, state] : files_) {
    if (inside(file) && state.open) {
      MarkFailed();
      throw FailureFromWin32(win32::kSharingViolation, "FakeVolumes, file in use");
    }
  }
  // The freed clusters do not go through ClustersGivenBack, so the trap is left as it is.
  std::erase_if(files_, [&](const auto& entry) { return inside(entry.first); });
  std::erase_if(folders_, inside);
}

void FakeVolumes::UseMasterFileTable(MasterFileTable table) {
  // Counts successful kCreateFillFile records in the log. `created_before` is taken now, so only
  // later creations count.
  const auto created_files = [this] {
    int64_t n = 0;
    for (const Record& r : log_) n += r.op == Op::kCreateFillFile && r.ok ? 1 : 0;
    return n;
  };
  const int64_t created_before = created_files();
  ntfs_data = [table, created_before, created_files](std::span<uint8_t> out, uint32_t& returned,
                                                     uint32_t& error) {
    // Buffers under 96 bytes answer false with 122.
    if (out.size() < 96) {
      error = 122;
      return false;
    }
    const int64_t created = created_files() - created_before;
    int64_t length = table.valid_data_length;
    // Example: valid_data_length 1000, growth 500 and grows_after 2 report 1500 from the second
    // creation on; a negative grows_after turns growth off.
    if (table.grows_after >= 0 && created >= table.grows_after) length += table.growth;
    // The buffer is zeroed, then bytes_per_record and the length are written at offsets 48 and 56.
    std::fill(out.begin(), out.end(), uint8_t{0});
    std::memcpy(out.data() + 48, &table.bytes_per_record, 4);
    std::memcpy(out.data() + 56, &length, 8);
    returned = 96;
    error = 0;
    return true;
  };
  free_records = [table, created_before, created_files](platform::FreeFileRecords& out,
                                                        uint32_t& error) {
    const int64_t created = created_files() - created_before;
    out.records = table.valid_data_length / table.bytes_per_record;
    // Falls by one per creation past `old_taken_after`, floored at 0: holding_old 10,
    // old_taken_after 3 and 5 creations give 8.
    out.holding_old = std::max<int64_t>(
        0, table.holding_old - std::max<int64_t>(0, created - table.old_taken_after));
    out.free = out.holding_old;
    error = 0;
    return true;
  };
}

bool FakeVolumes::QueryNtfsVolumeData(const std::string& path, std::span<uint8_t> out,
                                      uint32_t& returned, uint32_t& error) {
  Enter(Op::kQueryNtfsVolumeData, path);
  returned = 0;
  // Preset so that with no `ntfs_data` the call answers false with error 1 and 0 bytes returned.
  error = 1;
  return ntfs_data ? ntfs_data(out, returned, error) : false;
}

bool FakeVolumes::CountFreeFileRecords(const std::string& path, const std::string& own_prefix,
                                       platform::FreeFileRecords& out, uint32_t& error,
                                       const std::function<bool()>& go_on) {
  (void)own_prefix;
  Enter(Op::kCountFreeFileRecords, path);
  out = {};
  // Asks `go_on` free_record_reads - 1 times; a refusal answers false with the cancel code before
  // any records are counted.
  for (int read = 1; read < free_record_reads; ++read) {
    if (go_on && !go_on()) {
      error = 1223;  // ERROR_CANCELLED
      return false;
    }
  }
  // Preset so that with no `free_records` the call answers false with error 1.
  error = 1;
  return free_records ? free_records(out, error) : false;
}

}  // namespace tmnv::testing
