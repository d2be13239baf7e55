// The free-cluster phase step by step: each pass fills the volume with fill files until it
// answers "full", gives clusters back where the volume answered "full" too early, checks what
// the volume still counts free, and cleans up. FillFile (free_cluster_fill.cc) writes one file.

#include <algorithm>
#include <limits>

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

std::string NewFillFileName() {
  platform::Random& random = platform::Rng();
  return ".tmnv_" + random.NewGuid().ToCompact() + "_" + random.NewGuid().ToCompact() + ".tmp";
}

// Free clusters a volume may still count when it has answered "full" to the fill, once the
// fill has gone on as far as it can (below): a driver may still hold a few clusters for its own
// maps at that moment (the map of the last fill file, its log); those are let pass, no more
// than 16 clusters (64 KiB at 4 KiB) that could hold old data. Anything more is free space the
// fill did not reach.
//
// ext4 (1 KiB and 4 KiB blocks, with the clusters the kernel holds back given up) counts none
// when it refuses a one-cluster write, nor does NTFS through ntfs-3g on a fresh volume. On a
// volume where many small files were written and deleted, ntfs-3g's allocator serves the fill
// from long free runs, passes over runs of one to three clusters, and once a large write has
// found no long run left it refuses every allocation for the rest of the mount, while its map
// and statvfs still count those short runs free (tens of MB on a 1 GiB volume). Freeing
// clusters low in the data zone ends that state. After it a refill takes the free clusters
// that are left: in 64 KiB writes where the volume still has runs for them, else only written
// one cluster at a time (on a nearly full volume the free space lies in holes of one or two
// clusters between live files, and 64 KiB writes meet the same refusal again). So a pass that
// meets "full" with more than these clusters still free gives back clusters it has filled and
// refills them (GiveBacks).
constexpr int64_t kFreeClustersLeftAtFull = 16;

// Each give-back costs the rewrite of a fill file of up to 100 MiB, at 64 KiB a write as fast
// as the fill, one cluster at a time some ten times slower. One is enough where the volume was
// stuck as above, two where the first refill's writes were too large; the rounds after them go
// on only while each reaches more than the clusters let pass at "full", and no more than these
// many times a pass. A volume that still counts free space after that fails the pass's end
// check.
constexpr int32_t kMaxGiveBacksPerPass = 8;

// The smallest write of a refill: one cluster, but no less than 4 KiB, so that a volume of
// 512-byte clusters is not refilled sector by sector.
constexpr int32_t kSmallestRefillWrite = 4096;

bool MoreThanAllowance(int64_t bytes, int32_t cluster_size) {
  return bytes > kFreeClustersLeftAtFull * static_cast<int64_t>(cluster_size);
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

// The give-backs of one pass. After the volume answered "full" with free clusters left, the
// pass gives back clusters it has filled and refills until the next "full". The refill is
// written in 64 KiB writes while that gains: where the passed-over clusters lie in long enough
// runs, they take them as fast as the rest of the pass. A round that gains no more than the
// clusters let pass at "full" shows them out of reach of such writes (a nearly full volume): the
// next round, and every one after it, is refilled cluster by cluster. A further round comes
// only while the last one gained more than those clusters (or was the last 64 KiB one), and at
// most kMaxGiveBacksPerPass times.
class GiveBacks {
 public:
  // True from a give-back until the refill meets "full".
  bool Refilling() const { return given_at_.has_value(); }
  // True while the refill is written cluster by cluster.
  bool ClusterByCluster() const { return Refilling() && cluster_by_cluster_; }
  bool MayGiveBack() const { return open_ && rounds_ < kMaxGiveBacksPerPass; }
  // Clusters were given back when the pass stood at `written`.
  void Given(int64_t written) {
    ++rounds_;
    given_at_ = written;
  }
  // The refill met "full" with the pass at `written`: what it gained since the give-back.
  int64_t RefillEnded(int64_t written, int32_t cluster_size) {
    const int64_t gained = written - *given_at_;
    given_at_.reset();
    open_ = MoreThanAllowance(gained, cluster_size);
    if (!open_ && !cluster_by_cluster_) {
      cluster_by_cluster_ = true;
      open_ = true;
    }
    return gained;
  }
  void Close() { open_ = false; }

 private:
  // Where the pass stood at the latest give-back; none while no refill is under way.
  std::optional<int64_t> given_at_;
  bool open_ = true;
  bool cluster_by_cluster_ = false;
  int32_t rounds_ = 0;
};

// One run of the free-cluster phase over every pass of the list.
class FreeClusterFill {
 public:
  FreeClusterFill(FreeSpaceWiper& wiper, const Eal::RegionProperty& region,
                  const FillMethodList& passes, const EraseProgressCallback& callback,
                  bool keep_free_for_windows)
      : wiper_(wiper),
        region_(region),
        root_(region.DeviceName),
        passes_(passes),
        callback_(callback),
        keep_free_(keep_free_for_windows),
        pass_count_(static_cast<int32_t>(passes.size())),
        expected_(region.AvailableBytes > 0 ? region.AvailableBytes : region.TotalBytes),
        cap_(region.TotalBytes > 0 ? region.TotalBytes : std::numeric_limits<int64_t>::max()) {}

  PhaseResult Run();

 private:
  // How a pass ended: filled, filled as far as it could reach (the phase goes on with the next
  // pass and ends as failed), or with the phase (its result is then in `ended_`).
  enum class PassEnd { kFilled, kUnreached, kPhaseEnded };

  // The running pass: the bytes its fill files hold now and the most they have held (clusters
  // given back still hold the pass's pattern, so what the pass has overwritten never shrinks),
  // the limit where it stops short of "full", and the volume's latest "full" code.
  struct Pass {
    int32_t number = 0;
    int64_t written = 0;
    int64_t reached = 0;
    int64_t limit = 0;
    uint32_t full_code = win32::kDiskFull;
    GiveBacks give_backs;
  };

  // Fill: the pass from its first fill file to "full" or to its limit.
  PassEnd FillPass(Pass& pass);
  // Fill: one fill file at the end of the pass. Gives the failure that ended the phase, if one
  // did; `stopped` when the callback asked to stop.
  std::shared_ptr<const Failure> FillNextFile(Pass& pass, bool& stopped, bool& full);
  // The pass reached its limit: ends it as filled (the reserve for Windows), raises the limit
  // (true: go on filling), or ends the phase (the volume's size without "full").
  bool AtLimit(Pass& pass, PassEnd& end);
  // Give back: after a "full" with free clusters left, gives back filled clusters and starts
  // the refill; true when the pass goes on.
  bool GiveBack(Pass& pass);
  // Check what is left: a filled pass with more free space than the allowance did not reach
  // it; that pass is named in the log and in an error event.
  PassEnd CheckWhatIsLeft(const Pass& pass, bool at_reserve);
  // After a pass: hands the last pass's files on, deletes them; false when one stays.
  bool EndPass(const Pass& pass, PassEnd end);
  // Clean up: the one way out of the phase that is not "done". Counts the largest pass, sends
  // the error event when there is a failure, and deletes every fill file.
  PhaseResult End(PhaseResult result, const Failure* failure);

  EraseProgressData PassProgress(const Pass& pass, int64_t bytes, bool full) const;
  int64_t PassLimit() const;

  FreeSpaceWiper& wiper_;
  const Eal::RegionProperty& region_;
  const std::string& root_;
  const FillMethodList& passes_;
  const EraseProgressCallback& callback_;
  const bool keep_free_;
  const int32_t pass_count_;
  const int64_t expected_;
  const int64_t cap_;
  int32_t cluster_size_ = FreeSpaceWiper::kDefaultClusterSize;
  int64_t reserve_ = 0;
  // Space the file system keeps back from ordinary writes is free space as well: it is opened
  // to the fill for the phase and closed again on every way out, after the fill files are gone
  // (members go in the reverse order of their declaration).
  std::unique_ptr<platform::ReservedSpaceRelease> reserved_space_;
  FillFiles files_;
  int64_t largest_pass_ = 0;
  // A pass did not reach all of the free space; the phase ends as failed after every pass.
  bool unreached_ = false;
  PhaseResult ended_ = PhaseResult::Done;
};

PhaseResult FreeClusterFill::Run() {
  if (!FreeSpaceWiper::InvokeCallback(callback_,
                                      MilestoneEvent(Step::Started, Phase::FreeSpace, root_))) {
    return PhaseResult::Cancelled;
  }
  cluster_size_ = std::max(FreeSpaceWiper::kClusterSizeFloor, wiper_.GetClusterSize(root_));

  try {
    reserved_space_ = platform::VolumeIo().ReleaseReservedSpace(root_);
  } catch (const Failure& f) {
    engine_log::Error(f, "Volume {0} keeps free space back that the fill cannot reach", {root_});
    FreeSpaceWiper::ReportError(callback_, Phase::FreeSpace, root_, &f);
    return PhaseResult::Failed;
  }
  if (reserved_space_) {
    for (const std::string& warning : reserved_space_->Warnings()) {
      engine_log::Write("WARN", "Volume {0}: {1}", {root_, warning});
    }
  }

  for (int32_t number = 1; number <= pass_count_; ++number) {
    Pass pass;
    pass.number = number;
    const PassEnd end = FillPass(pass);
    if (end == PassEnd::kPhaseEnded) return ended_;
    if (!EndPass(pass, end)) return End(PhaseResult::Failed, nullptr);
  }

  // The deletions must be on the disk before the phase counts as done: a volume that can no
  // longer write its metadata (forced read-only after an error) takes them in memory, and after
  // the next mount the fill files are back and hold the volume full.
  try {
    platform::VolumeIo().FlushVolume(root_);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Error(*failure, "Volume {0}: the deletion of the fill files did not reach the disk",
                      {root_});
    return End(PhaseResult::Failed, failure.get());
  }
  if (unreached_) return End(PhaseResult::Failed, nullptr);
  return wiper_.CompleteFreeClusters(region_, passes_, callback_, largest_pass_);
}

int64_t FreeClusterFill::PassLimit() const {
  if (reserve_ <= 0) return cap_;
  // A volume that cannot tell its free space counts as having reached the reserve: the reserve
  // protects the running system and is never dropped for want of an answer.
  const std::optional<int64_t> free = FreeSpaceReserve::FreeBytes(root_);
  return free ? std::min(cap_, std::max<int64_t>(*free - reserve_, 0)) : 0;
}

FreeClusterFill::PassEnd FreeClusterFill::FillPass(Pass& pass) {
  reserve_ = FreeSpaceReserve::BytesFor(root_);
  pass.limit = PassLimit();
  while (true) {
    if (pass.written >= pass.limit) {
      PassEnd end = PassEnd::kFilled;
      if (AtLimit(pass, end)) continue;
      return end;
    }
    bool stopped = false;
    bool full = false;
    const int64_t before = pass.written;
    if (const auto failure = FillNextFile(pass, stopped, full)) {
      engine_log::Error(*failure, "Error creating temp file at offset {0}: {1}",
                        {before, files_.Files().back().path});
      ended_ = End(PhaseResult::Failed, failure.get());
      return PassEnd::kPhaseEnded;
    }
    if (stopped) {
      ended_ = End(PhaseResult::Cancelled, nullptr);
      return PassEnd::kPhaseEnded;
    }
    if (full && GiveBack(pass)) full = false;
    PassEnd end = PassEnd::kFilled;
    if (full) {
      engine_log::Write("INFO", "Volume {0} is full after {1} bytes in pass {2}",
                        {root_, pass.reached, pass.number});
      end = CheckWhatIsLeft(pass, /*at_reserve=*/false);
      // A pass that did not reach everything sent its error event; it sends no "full" one.
      if (end == PassEnd::kUnreached) return end;
    }
    if (!FreeSpaceWiper::InvokeCallback(callback_, PassProgress(pass, pass.reached, full))) {
      ended_ = End(PhaseResult::Cancelled, nullptr);
      return PassEnd::kPhaseEnded;
    }
    if (full) return end;
  }
}

std::shared_ptr<const Failure> FreeClusterFill::FillNextFile(Pass& pass, bool& stopped,
                                                             bool& full) {
  const std::string path = PathJoin(root_, NewFillFileName());
  // A long fill file sends a progress event now and then, so that a stop is noticed within
  // seconds and not only when the file is done.
  int64_t last_event = platform::Time().ElapsedTicks();
  const auto progress = [&](int64_t file_bytes) {
    const int64_t now = platform::Time().ElapsedTicks();
    if (now - last_event < FreeSpaceWiper::kFillEventInterval) return true;
    last_event = now;
    stopped = !FreeSpaceWiper::InvokeCallback(
        callback_, PassProgress(pass, std::max(pass.reached, pass.written + file_bytes), false));
    return !stopped;
  };
  // A refill that 64 KiB writes did not take goes cluster by cluster (kFreeClustersLeftAtFull
  // says why).
  const int32_t write_size =
      pass.give_backs.ClusterByCluster()
          ? std::min(wiper_.BufferSize, std::max(cluster_size_, kSmallestRefillWrite))
          : wiper_.BufferSize;
  FreeSpaceWiper::FillFileOutcome file;
  std::shared_ptr<const Failure> failure;
  try {
    files_.Add(path);
    wiper_.FillFile(path, std::min(pass.limit - pass.written, FreeSpaceWiper::kMaxFillFileBytes),
                    *passes_[static_cast<size_t>(pass.number - 1)], cluster_size_, write_size,
                    progress, file);
  } catch (...) {
    failure = engine_log::CaptureCurrentFailure();
    if (FreeSpaceWiper::IsFullVolume(*failure)) {
      // Listing, opening or closing the file met the full volume: a file of what it holds
      // that found the volume full.
      file.full = true;
      file.full_code = failure->Win32Code();
      failure.reset();
    }
  }
  // Bytes a file holds count also when a failure cut it short: they were written over.
  files_.SetLastBytes(file.bytes);
  pass.written += file.bytes;
  pass.reached = std::max(pass.reached, pass.written);
  largest_pass_ = std::max(largest_pass_, pass.reached);
  full = file.full;
  if (full) pass.full_code = file.full_code;
  return failure;
}

bool FreeClusterFill::AtLimit(Pass& pass, PassEnd& end) {
  if (pass.limit >= cap_) {
    engine_log::Write("WARN",
                      "Volume {0} reported no \"disk full\" after {1} bytes (its size) in pass {2}",
                      {root_, pass.written, pass.number});
    const Failure failure(FailureKind::kIo,
                          "The volume " + root_ + " took " + std::to_string(pass.reached) +
                              " bytes, its size, without becoming full; the free space may "
                              "not be overwritten.");
    ended_ = End(PhaseResult::Failed, &failure);
    end = PassEnd::kPhaseEnded;
    return false;
  }
  if (keep_free_) {
    const std::optional<int64_t> free = FreeSpaceReserve::FreeBytes(root_);
    if (!FreeSpaceWiper::ReserveReached(free, reserve_)) {
      pass.limit = std::min(cap_, pass.written + std::max<int64_t>(*free - reserve_, 0));
      return true;
    }
  }
  engine_log::Write("INFO", "Volume {0}: {1} bytes kept free for Windows in pass {2}",
                    {root_, reserve_, pass.number});
  end = CheckWhatIsLeft(pass, /*at_reserve=*/true);
  return false;
}

// Gives back clusters the pass has filled, so that the volume hands out the free clusters it
// passed over: the pass's first fill file that holds bytes (made first, its clusters lie lowest
// in the data zone), also when it is the only one. It is deleted, never opened again by its name
// to be cut: the fill files lie in the volume's root, where others may write, and a file put at
// that name since is not the run's to change (a link at the name loses only itself). Nothing is
// given back when nothing can be (no file holds bytes, or the volume refused: the file then
// stays listed, and the deletion at the end of the pass reports it if it still stays).
bool FreeClusterFill::GiveBack(Pass& pass) {
  if (pass.give_backs.Refilling()) {
    const int64_t gained = pass.give_backs.RefillEnded(pass.written, cluster_size_);
    if (gained > 0) {
      engine_log::Write("INFO",
                        "Volume {0}: the fill went on after a fill file was given back and "
                        "gained {1} bytes in pass {2}",
                        {root_, gained, pass.number});
    } else {
      engine_log::Write("INFO",
                        "Volume {0}: the fill went on after a fill file was given back and "
                        "gained nothing in pass {1}",
                        {root_, pass.number});
    }
  }
  if (!pass.give_backs.MayGiveBack()) return false;
  const FreeLeft left = MeasureFreeLeft(root_, /*at_reserve=*/false);
  // Free space kept for another owner stays out of reach whatever is given back.
  if (left.failure || !left.kept_from_caller.empty() ||
      !MoreThanAllowance(left.bytes, cluster_size_)) {
    return false;
  }
  std::vector<FillFiles::File>& list = files_.Files();
  const auto first =
      std::find_if(list.begin(), list.end(), [](const FillFiles::File& f) { return f.bytes > 0; });
  if (first == list.end()) {
    pass.give_backs.Close();
    return false;
  }
  try {
    platform::VolumeIo().DeleteFile(first->path);
  } catch (...) {
    const auto failure = engine_log::CaptureCurrentFailure();
    engine_log::Debug("Fill file {0} not given back: {1}", {first->path, failure->Message()});
    pass.give_backs.Close();
    return false;
  }
  const int64_t given = first->bytes;
  list.erase(first);
  engine_log::Debug(
      "Volume {0} answered \"full\" with {1} bytes still free after {2} bytes in pass {3}; {4} "
      "bytes of the pass are given back and the fill goes on",
      {root_, left.bytes, pass.written, pass.number, given});
  pass.give_backs.Given(pass.written);
  pass.written -= given;
  return true;
}

FreeClusterFill::PassEnd FreeClusterFill::CheckWhatIsLeft(const Pass& pass, bool at_reserve) {
  const FreeLeft left = MeasureFreeLeft(root_, at_reserve);
  std::shared_ptr<const Failure> failure = left.failure;
  if (!failure && MoreThanAllowance(left.bytes, cluster_size_)) {
    const std::string head =
        "On the volume " + root_ + " " + std::to_string(left.bytes) + " bytes of free space ";
    failure = std::make_shared<const Failure>(
        left.kept_from_caller.empty()
            ? FailureFromWin32(pass.full_code, head + "were still free when the volume answered "
                                                      "\"full\" and were not overwritten.")
            : FailureFromWin32(win32::kAccessDenied, head + "are " + left.kept_from_caller +
                                                         " and were not overwritten."));
  }
  if (!failure) return PassEnd::kFilled;
  // Later passes write over what this one reached, so they still run; the pass that did not
  // reach everything is named, in the error too when there are others it must be told from.
  engine_log::Error(*failure, "Volume {0}: free space that the fill did not reach in pass {1}",
                    {root_, pass.number});
  const std::string item = pass_count_ > 1 ? root_ + " pass " + std::to_string(pass.number) +
                                                 " of " + std::to_string(pass_count_)
                                           : root_;
  FreeSpaceWiper::ReportError(callback_, Phase::FreeSpace, item, failure.get());
  unreached_ = true;
  return PassEnd::kUnreached;
}

bool FreeClusterFill::EndPass(const Pass& pass, PassEnd end) {
  if (pass.number == pass_count_ && end == PassEnd::kFilled) {
    // Only files that were really made are handed on: a file whose creation met the full
    // volume is listed but was never on it, and handing it on would make its TRIM fail.
    std::vector<std::string> on_volume;
    for (const std::string& path : files_.Paths()) {
      if (platform::VolumeIo().FileExists(path)) on_volume.push_back(path);
    }
    wiper_.NotifyLastPassFilled(on_volume);
  }
  // A fill file that stays holds its clusters: the next pass cannot reach them and would count
  // as filled without having written them, so the phase ends (as failed) after it. Each one
  // that stays is named in an error event: what its clusters held before the pass is
  // overwritten by no later pass.
  bool all_gone = true;
  for (const FreeSpaceWiper::UndeletedFile& file : files_.DeleteAll()) {
    FreeSpaceWiper::ReportError(callback_, Phase::FreeSpace, file.path, file.failure.get());
    all_gone = false;
  }
  return all_gone;
}

PhaseResult FreeClusterFill::End(PhaseResult result, const Failure* failure) {
  wiper_.FreeSpaceBytes += largest_pass_;
  if (failure) FreeSpaceWiper::ReportError(callback_, Phase::FreeSpace, root_, failure);
  for (const FreeSpaceWiper::UndeletedFile& file : files_.DeleteAll()) {
    FreeSpaceWiper::ReportError(callback_, Phase::FreeSpace, file.path, file.failure.get());
  }
  return result;
}

// Event 10: the pass's bytes so far; 100 % once the volume is full, else at most 99 %.
EraseProgressData FreeClusterFill::PassProgress(const Pass& pass, int64_t bytes, bool full) const {
  EraseProgressData progress;
  progress.ProcessStep = Step::Progress;
  progress.Phase = Phase::FreeSpace;
  progress.ItemName = root_;
  progress.ItemCurrent = 1;
  progress.ItemTotal = 1;
  progress.Pass = pass.number;
  progress.PassCount = pass_count_;
  if (full) {
    progress.Percent = 100;
  } else if (expected_ > 0) {
    progress.Percent = ToPercent(
        std::min(99.0, static_cast<double>(bytes) * 100.0 / static_cast<double>(expected_)));
  }
  progress.BytesWritten = bytes;
  return progress;
}

}  // namespace

FreeSpaceWiper::PhaseResult FreeSpaceWiper::WipeFreeClusters(const Eal::RegionProperty& region,
                                                             const FillMethodList& passes,
                                                             const EraseProgressCallback& callback,
                                                             bool keep_free_for_windows) {
  return FreeClusterFill(*this, region, passes, callback, keep_free_for_windows).Run();
}

}  // namespace tmnv
