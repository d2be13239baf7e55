#include <algorithm>
#include <functional>
#include <limits>
#include <new>

#include "base/win_path.h"
#include "erasure_engine/engine_log.h"
#include "erasure_engine/free_space_reserve.h"
#include "erasure_engine/free_space_wiper.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/volumes.h"

namespace tmnv {
namespace {

using Step = EraseProgressData::ProcessingStep;
using Phase = EraseProgressData::FreeSpacePhase;
using PhaseResult = FreeSpaceWiper::PhaseResult;

// The write buffer of one fill file, aligned so that an unbuffered write can go from it to the
// device without a copy.
class WriteBuffer {
 public:
  static constexpr std::align_val_t kAlignment{4096};
  explicit WriteBuffer(int32_t size)
      : size_(static_cast<size_t>(size)),
        data_(static_cast<uint8_t*>(::operator new[](size_, kAlignment))) {}
  ~WriteBuffer() { ::operator delete[](data_, kAlignment); }
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;
  std::span<uint8_t> Span() { return {data_, size_}; }

 private:
  size_t size_;
  uint8_t* data_;
};

// The fill files of the running pass, each with the bytes it holds, in the order they were
// made. They are deleted on every way out of the phase, failures that nobody expected
// included: a fill file left behind keeps the volume full.
class FillFiles {
 public:
  struct File {
    std::string path;
    int64_t bytes = 0;
  };

  FillFiles() = default;
  FillFiles(const FillFiles&) = delete;
  FillFiles& operator=(const FillFiles&) = delete;
  ~FillFiles() {
    try {
      DeleteAll();
    } catch (...) {
      // Each deletion already logs its own failure; nothing more can be done here.
    }
  }
  // A file is listed before it is made, so that whatever part of it is made goes again.
  void Add(std::string path) { files_.push_back({std::move(path), 0}); }
  void SetLastBytes(int64_t bytes) { files_.back().bytes = bytes; }
  std::vector<File>& Files() { return files_; }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const File& file : files_) paths.push_back(file.path);
    return paths;
  }
  // Deletes every file; the files that stay on the volume, each with its failure.
  std::vector<FreeSpaceWiper::UndeletedFile> DeleteAll() {
    std::vector<FreeSpaceWiper::UndeletedFile> left = FreeSpaceWiper::DeleteTempFiles(Paths());
    files_.clear();
    return left;
  }

 private:
  std::vector<File> files_;
};

// Deletes the fill files and sends an error event, naming the file, for each one that stays:
// it keeps its clusters, and what they held before the pass is overwritten by no later pass.
// True when every file is gone.
bool DeleteFillFiles(FillFiles& files, const EraseProgressCallback& callback) {
  const std::vector<FreeSpaceWiper::UndeletedFile> left = files.DeleteAll();
  for (const FreeSpaceWiper::UndeletedFile& file : left) {
    FreeSpaceWiper::ReportError(callback, Phase::FreeSpace, file.path, file.failure.get());
  }
  return left.empty();
}

std::string NewFillFileName() {
  platform::Random& random = platform::Rng();
  return ".tmnv_" + random.NewGuid().ToCompact() + "_" + random.NewGuid().ToCompact() + ".tmp";
}

// Runs an action when the scope is left, by whatever way.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> action_;
};

// Free clusters a volume may still count when it has answered "full" to the fill, once the
// fill has gone on as far as it can (below): a driver may still hold a few clusters for its own
// maps at that moment (the map of the last fill file, its log); those are let pass, no more
// than 16 clusters (64 KiB at 4 KiB) that could hold old data. Anything more is free space the
// fill did not reach.
//
// ext4 (1 KiB and 4 KiB blocks, with the clusters the kernel holds back given up) counts none
// when it refuses a one-cluster write, nor does NTFS through ntfs-3g on a fresh volume. On a
// volume where many small files were written and deleted, ntfs-3g's allocator serves the fill
// from long free runs, passes over runs of one to three clusters, and once it has used up the
// zone kept for the master file table it refuses every allocation for the rest of the mount,
// while its map and statvfs still count those short runs free (tens of MB on a 1 GiB volume).
// Freeing clusters low in the data zone ends that state: after it a new fill file takes every
// free cluster that is left. So a pass that meets "full" with more than these clusters still
// free gives back clusters it has filled and goes on (GiveBackFilledClusters).
constexpr int64_t kFreeClustersLeftAtFull = 16;

// Each give-back costs the rewrite of a fill file of up to 100 MiB. One is enough where the
// volume was stuck as above; the rounds after it go on only while each reaches more than the
// clusters let pass at "full", and no more than these many times a pass. A volume that still
// counts free space after that fails the pass's end check.
constexpr int32_t kMaxGiveBacksPerPass = 8;

bool IsDiskFullIo(const Failure& failure) {
  return failure.Is(FailureKind::kIo) && FreeSpaceWiper::IsDiskFull(failure);
}

void LogKeptFree(const std::string& root, int64_t reserve, int32_t pass) {
  engine_log::Write("INFO", "Volume {0}: {1} bytes kept free for Windows in pass {2}",
                    {root, reserve, pass});
}

// What a filled pass left free: the volume's own count of free bytes, less what the run keeps
// free on purpose (at the line of the reserve for Windows, what this caller could still write).
struct FreeLeft {
  int64_t bytes = 0;
  // Why the free bytes are kept from this caller's writes, when some are.
  std::string kept_from_caller;
  // The query failed; nothing is known.
  std::shared_ptr<const Failure> failure;
};

FreeLeft MeasureFreeLeft(const std::string& root, bool at_reserve) {
  FreeLeft left;
  try {
    const platform::VolumeSpace space = platform::VolumeIo().GetDiskFreeSpaceEx(root);
    left.bytes = space.free_bytes - (at_reserve ? space.available_bytes : 0);
    left.kept_from_caller = space.kept_from_caller;
  } catch (...) {
    left.failure = engine_log::CaptureCurrentFailure();
  }
  return left;
}

bool MoreThanAllowance(int64_t bytes, int32_t cluster_size) {
  return bytes > kFreeClustersLeftAtFull * static_cast<int64_t>(cluster_size);
}

// Old data lies in what a filled pass left free, beyond the allowance: a failure that says so,
// or none. `full_code` is the Windows code of the volume's "full" answer (112, or 39 for a
// quota), the code the failure carries.
std::shared_ptr<const Failure> FreeSpaceLeft(const std::string& root, bool at_reserve,
                                             int32_t cluster_size, uint32_t full_code) {
  const FreeLeft left = MeasureFreeLeft(root, at_reserve);
  if (left.failure) return left.failure;
  if (!MoreThanAllowance(left.bytes, cluster_size)) return nullptr;
  const std::string head =
      "On the volume " + root + " " + std::to_string(left.bytes) + " bytes of free space ";
  if (!left.kept_from_caller.empty()) {
    return std::make_shared<const Failure>(FailureFromWin32(
        win32::kAccessDenied,
        head + "are " + left.kept_from_caller + " and were not overwritten."));
  }
  return std::make_shared<const Failure>(FailureFromWin32(
      full_code,
      head + "were still free when the volume answered \"full\" and were not overwritten."));
}

// Gives back clusters the pass has filled, so that the volume hands out the free clusters it
// passed over: the pass's first fill file that holds bytes (made first, its clusters lie
// lowest in the data zone), also when it is the only one. It is deleted, never opened again by
// its name to be cut: the fill files lie in the volume's root, where others may write, and a
// file put at that name since is not the run's to change (a link at the name loses only
// itself). The bytes given back; 0 when nothing was (nothing to give, or the volume refused:
// the file then stays listed, and the deletion at the end of the pass reports it if it still
// stays).
int64_t GiveBackFilledClusters(FillFiles& files) {
  std::vector<FillFiles::File>& list = files.Files();
  const auto first = std::find_if(list.begin(), list.end(),
                                  [](const FillFiles::File& f) { return f.bytes > 0; });
  if (first == list.end()) return 0;
  try {
    platform::VolumeIo().DeleteFile(first->path);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Debug("Fill file {0} not given back: {1}", {first->path, failure->Message()});
    return 0;
  }
  const int64_t bytes = first->bytes;
  list.erase(first);
  return bytes;
}

}  // namespace

FreeSpaceWiper::PhaseResult FreeSpaceWiper::WipeFreeClusters(const Eal::RegionProperty& region,
                                                             const FillMethodList& passes,
                                                             const EraseProgressCallback& callback,
                                                             bool keep_free_for_windows) {
  const std::string& root = region.DeviceName;
  if (!InvokeCallback(callback, MilestoneEvent(Step::Started, Phase::FreeSpace, root))) {
    return PhaseResult::Cancelled;
  }

  const int64_t expected = region.AvailableBytes > 0 ? region.AvailableBytes : region.TotalBytes;
  const int64_t cap =
      region.TotalBytes > 0 ? region.TotalBytes : std::numeric_limits<int64_t>::max();
  const int32_t cluster_size = std::max(kClusterSizeFloor, GetClusterSize(root));
  const auto pass_count = static_cast<int32_t>(passes.size());

  // Space the file system keeps back from ordinary writes is free space as well: it is opened
  // to the fill for the phase and closed again on every way out, after the fill files are gone.
  std::unique_ptr<platform::ReservedSpaceRelease> reserved_space;
  try {
    reserved_space = platform::VolumeIo().ReleaseReservedSpace(root);
  } catch (const Failure& f) {
    const auto failure = std::make_shared<const Failure>(f);
    engine_log::Error(*failure, "Volume {0} keeps free space back that the fill cannot reach",
                      {root});
    ReportError(callback, Phase::FreeSpace, root, failure.get());
    return PhaseResult::Failed;
  }
  if (reserved_space) {
    for (const std::string& warning : reserved_space->Warnings()) {
      engine_log::Write("WARN", "Volume {0}: {1}", {root, warning});
    }
  }
  FillFiles files;
  int64_t largest_pass = 0;

  // Event 10: the pass's bytes so far; 100 % once the volume is full, else at most 99 %.
  const auto pass_progress = [&](int32_t pass, int64_t bytes, bool full) {
    EraseProgressData progress;
    progress.ProcessStep = Step::Progress;
    progress.Phase = Phase::FreeSpace;
    progress.ItemName = root;
    progress.ItemCurrent = 1;
    progress.ItemTotal = 1;
    progress.Pass = pass;
    progress.PassCount = pass_count;
    if (full) {
      progress.Percent = 100;
    } else if (expected > 0) {
      progress.Percent = ToPercent(
          std::min(99.0, static_cast<double>(bytes) * 100.0 / static_cast<double>(expected)));
    }
    progress.BytesWritten = bytes;
    return progress;
  };

  // The volume answered "full", and its own count of free clusters says that the pass did not
  // reach them all: later passes could reach no more, so the phase ends here.
  const auto left_unreached = [&](const std::shared_ptr<const Failure>& left) {
    engine_log::Error(*left, "Volume {0}: free space that the fill did not reach", {root});
    FreeSpaceBytes += largest_pass;
    ReportError(callback, Phase::FreeSpace, root, left.get());
    DeleteFillFiles(files, callback);
    return PhaseResult::Failed;
  };

  for (int32_t pass = 1; pass <= pass_count; ++pass) {
    IFillMethod& pattern = *passes[static_cast<size_t>(pass - 1)];
    // The bytes the pass's fill files hold now, and the most they have held: clusters given
    // back still hold the pass's pattern, so what the pass has overwritten never shrinks.
    int64_t written = 0;
    int64_t reached = 0;
    bool full = false;
    // Where the pass stood when it last gave clusters back after an early "full"; none while
    // no give-back is under way.
    std::optional<int64_t> gave_back_at;
    bool give_back = true;
    int32_t give_backs = 0;
    full_code_ = win32::kDiskFull;
    int64_t limit = cap;
    const int64_t reserve = FreeSpaceReserve::BytesFor(root);
    if (reserve > 0) {
      // A volume that cannot tell its free space counts as having reached the reserve: the
      // reserve protects the running system and is never dropped for want of an answer.
      const std::optional<int64_t> free = FreeSpaceReserve::FreeBytes(root);
      limit = free ? std::min(cap, std::max<int64_t>(*free - reserve, 0)) : 0;
    }

    while (!full) {
      if (written >= limit) {
        if (limit >= cap) {
          engine_log::Write(
              "WARN", "Volume {0} reported no \"disk full\" after {1} bytes (its size) in pass {2}",
              {root, written, pass});
          break;
        }
        if (keep_free_for_windows) {
          const std::optional<int64_t> free = FreeSpaceReserve::FreeBytes(root);
          if (!ReserveReached(free, reserve)) {
            limit = std::min(cap, written + std::max<int64_t>(*free - reserve, 0));
            continue;
          }
        }
        LogKeptFree(root, reserve, pass);
        if (const auto left =
                FreeSpaceLeft(root, /*at_reserve=*/true, cluster_size, full_code_)) {
          return left_unreached(left);
        }
        full = true;
        break;
      }

      const std::string path = PathJoin(root, NewFillFileName());
      int64_t bytes = 0;
      bool file_full = false;
      // A long fill file sends a progress event now and then, so that a stop is noticed within
      // seconds and not only when the file is done.
      bool stopped = false;
      int64_t last_event = platform::Time().ElapsedTicks();
      fill_file_progress_ = [&](int64_t file_bytes) {
        const int64_t now = platform::Time().ElapsedTicks();
        if (now - last_event < kFillEventInterval) return true;
        last_event = now;
        stopped = !InvokeCallback(
            callback, pass_progress(pass, std::max(reached, written + file_bytes), false));
        return !stopped;
      };
      const ScopeExit forget([this] { fill_file_progress_ = nullptr; });
      try {
        files.Add(path);
        bytes = FillTempFile(path, std::min(limit - written, kMaxFillFileBytes), pattern,
                             cluster_size, file_full);
      } catch (...) {
        const auto failure = engine_log::CaptureCurrentFailure();
        if (!IsDiskFullIo(*failure)) {
          engine_log::Error(*failure, "Error creating temp file at offset {0}: {1}",
                            {written, path});
          FreeSpaceBytes += largest_pass;
          ReportError(callback, Phase::FreeSpace, root, failure.get());
          DeleteFillFiles(files, callback);
          return PhaseResult::Failed;
        }
        bytes = 0;
        file_full = true;
        full_code_ = failure->Win32Code();
      }
      files.SetLastBytes(bytes);
      full = file_full;
      written += bytes;
      reached = std::max(reached, written);
      largest_pass = std::max(largest_pass, reached);
      if (stopped) {
        FreeSpaceBytes += largest_pass;
        DeleteFillFiles(files, callback);
        return PhaseResult::Cancelled;
      }
      if (full && gave_back_at) {
        const int64_t gained = written - *gave_back_at;
        if (gained > 0) {
          engine_log::Write("INFO",
                            "Volume {0}: the fill went on after a fill file was given back and "
                            "gained {1} bytes in pass {2}",
                            {root, gained, pass});
        } else {
          engine_log::Write("INFO",
                            "Volume {0}: the fill went on after a fill file was given back and "
                            "gained nothing in pass {1}",
                            {root, pass});
        }
        gave_back_at.reset();
        // A give-back that gained no more than the clusters let pass at "full" shows the rest
        // of the free space out of its reach.
        give_back = MoreThanAllowance(gained, cluster_size) && give_backs < kMaxGiveBacksPerPass;
      }
      if (full && give_back) {
        const FreeLeft left = MeasureFreeLeft(root, /*at_reserve=*/false);
        // Free space kept for another owner stays out of reach whatever is given back.
        if (!left.failure && left.kept_from_caller.empty() &&
            MoreThanAllowance(left.bytes, cluster_size)) {
          const int64_t given = GiveBackFilledClusters(files);
          if (given > 0) {
            engine_log::Debug(
                "Volume {0} answered \"full\" with {1} bytes still free after {2} bytes in pass "
                "{3}; {4} bytes of the pass are given back and the fill goes on",
                {root, left.bytes, written, pass, given});
            ++give_backs;
            gave_back_at = written;
            written -= given;
            full = false;
          } else {
            give_back = false;
          }
        }
      }
      if (full) {
        engine_log::Write("INFO", "Volume {0} is full after {1} bytes in pass {2}",
                          {root, reached, pass});
        if (const auto left =
                FreeSpaceLeft(root, /*at_reserve=*/false, cluster_size, full_code_)) {
          return left_unreached(left);
        }
      }

      if (!InvokeCallback(callback, pass_progress(pass, reached, full))) {
        FreeSpaceBytes += largest_pass;
        DeleteFillFiles(files, callback);
        return PhaseResult::Cancelled;
      }
    }

    if (!full) {
      FreeSpaceBytes += largest_pass;
      const Failure failure(FailureKind::kIo,
                            "The volume " + root + " took " + std::to_string(reached) +
                                " bytes, its size, without becoming full; the free space may "
                                "not be overwritten.");
      ReportError(callback, Phase::FreeSpace, root, &failure);
      DeleteFillFiles(files, callback);
      return PhaseResult::Failed;
    }
    if (pass == pass_count) {
      // Only files that were really made are handed on: a file whose creation met the full
      // volume is listed but was never on it, and handing it on would make its TRIM fail.
      std::vector<std::string> on_volume;
      for (const std::string& path : files.Paths()) {
        if (platform::VolumeIo().FileExists(path)) on_volume.push_back(path);
      }
      NotifyLastPassFilled(on_volume);
    }
    // A fill file that stays holds its clusters: the next pass cannot reach them and would
    // count as filled without having written them, so the phase ends here as failed.
    if (!DeleteFillFiles(files, callback)) {
      FreeSpaceBytes += largest_pass;
      return PhaseResult::Failed;
    }
  }

  // The deletions must be on the disk before the phase counts as done: a volume that can no
  // longer write its metadata (forced read-only after an error) takes them in memory, and after
  // the next mount the fill files are back and hold the volume full.
  try {
    platform::VolumeIo().FlushVolume(root);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Volume {0}: the deletion of the fill files did not reach the disk",
                      {root});
    FreeSpaceBytes += largest_pass;
    ReportError(callback, Phase::FreeSpace, root, failure.get());
    return PhaseResult::Failed;
  }
  return CompleteFreeClusters(region, passes, callback, largest_pass);
}

int64_t FreeSpaceWiper::FillTempFile(const std::string& path, int64_t max_bytes,
                                     IFillMethod& pattern, int32_t cluster_size, bool& full) {
  full = false;
  const std::unique_ptr<platform::VolumeFile> file = OpenTempFile(path);
  WriteBuffer buffer(BufferSize);
  int64_t write_size = std::max<int64_t>(cluster_size, BufferSize);
  int64_t written = 0;
  while (written < max_bytes) {
    const auto n = static_cast<int32_t>(
        std::min({write_size, static_cast<int64_t>(BufferSize), max_bytes - written}));
    pattern.Fill(buffer.Span(), 0, n);
    try {
      file->Write(buffer.Span().first(static_cast<size_t>(n)));
      written += n;
      if (fill_file_progress_ && !fill_file_progress_(written)) break;
    } catch (const Failure& failure) {
      if (!IsDiskFullIo(failure)) throw;
      // A write the volume took in part before it answered "full" left those bytes in the
      // file. They count, so that the bytes written are what the file holds.
      written = std::max(written, std::min(written + n, file->Length()));
      if (n <= cluster_size) {
        full = true;
        full_code_ = failure.Win32Code();
        break;
      }
      // Near the end of the volume the writes shrink until one cluster is refused. The pattern
      // is not rewound: the bytes of the refused attempt are skipped in it.
      write_size = std::max<int64_t>(cluster_size, n / 2);
      file->Seek(written);
    }
  }
  try {
    file->Flush();
  } catch (const Failure& failure) {
    if (!IsDiskFullIo(failure)) throw;
    full = true;
    full_code_ = failure.Win32Code();
  }
  file->Close();
  return written;
}

std::unique_ptr<platform::VolumeFile> FreeSpaceWiper::OpenTempFile(const std::string& path) {
  std::unique_ptr<platform::VolumeFile> file = platform::VolumeIo().CreateFillFile(path);
  DisableCompression(*file, path);
  return file;
}

void FreeSpaceWiper::DisableCompression(platform::VolumeFile& file, const std::string& path) {
  const uint32_t error = file.SetCompressionNone();
  if (error != 0) {
    engine_log::Write("DEBUG", "Compression of {0} not changed: error {1}", {path, error});
  }
}

FreeSpaceWiper::PhaseResult FreeSpaceWiper::CompleteFreeClusters(
    const Eal::RegionProperty& region, const FillMethodList& passes,
    const EraseProgressCallback& callback, int64_t largest_pass) {
  FreeSpaceBytes += largest_pass;
  EraseProgressData finish = MilestoneEvent(Step::Finished, Phase::FreeSpace, region.DeviceName);
  finish.Pass = static_cast<int32_t>(passes.size());
  finish.PassCount = finish.Pass;
  finish.Percent = 100;
  finish.BytesWritten = largest_pass;
  return InvokeCallback(callback, finish) ? PhaseResult::Done : PhaseResult::Cancelled;
}

int32_t FreeSpaceWiper::GetClusterSize(const std::string& path) {
  try {
    std::string root = PathRoot(path).value_or(std::string());
    if (root.empty()) return kDefaultClusterSize;
    // A path that starts with "/" is a Linux path as it stands; the volume query answers for
    // the file system it lies on, so the path itself stands in for its root.
    if (root == "/" || root == "\\") root = path;
    platform::DiskGeometry geometry;
    uint32_t error = 0;
    if (!platform::VolumeIo().GetDiskFreeSpace(root, geometry, error)) return kDefaultClusterSize;
    const uint64_t size = static_cast<uint64_t>(geometry.sectors_per_cluster) *
                          static_cast<uint64_t>(geometry.bytes_per_sector);
    if (size == 0 || size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return kDefaultClusterSize;
    }
    return static_cast<int32_t>(size);
  } catch (const Failure& failure) {
    if (failure.Is(FailureKind::kArgument) || failure.Is(FailureKind::kIo) ||
        failure.Is(FailureKind::kNotSupported) || failure.Is(FailureKind::kSecurity)) {
      engine_log::Debug("Cluster size of {0} unknown: {1}", {path, failure.Message()});
      return kDefaultClusterSize;
    }
    throw;
  }
}

bool FreeSpaceWiper::ReserveReached(std::optional<int64_t> free_bytes, int64_t reserve) {
  return !free_bytes || *free_bytes <= 2 * reserve;
}

void FreeSpaceWiper::NotifyLastPassFilled(const std::vector<std::string>& files) {
  if (!LastPassFilled) return;
  try {
    LastPassFilled(files);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Handling the fill files after the last pass failed");
  }
}

std::vector<FreeSpaceWiper::UndeletedFile> FreeSpaceWiper::DeleteTempFiles(
    const std::vector<std::string>& files) {
  std::vector<UndeletedFile> left;
  for (const std::string& path : files) {
    if (std::shared_ptr<const Failure> failure = DeleteFile(path)) {
      left.push_back({path, std::move(failure)});
    }
  }
  return left;
}

std::shared_ptr<const Failure> FreeSpaceWiper::DeleteFile(const std::string& path) {
  try {
    platform::Volumes& volumes = platform::VolumeIo();
    if (volumes.FileExists(path)) volumes.DeleteFile(path);
    return nullptr;
  } catch (...) {
    auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Failed to delete temp file: {0}", {path});
    return failure;
  }
}

}  // namespace tmnv
