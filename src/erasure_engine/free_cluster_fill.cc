// The free-cluster fill's building blocks: one fill file, the cluster size, the hand-over of
// the last pass's files and their deletion. The phase itself is in free_cluster_passes.cc.

#include <algorithm>
#include <limits>
#include <new>

#include "base/win_path.h"
#include "erasure_engine/engine_log.h"
#include "erasure_engine/free_space_wiper.h"
#include "platform/platform.h"
#include "platform/volumes.h"

namespace tmnv {
namespace {

using Step = EraseProgressData::ProcessingStep;
using Phase = EraseProgressData::FreeSpacePhase;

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

// The file's length, or `otherwise` when a volume that has just refused a write cannot tell it.
int64_t LengthOr(platform::VolumeFile& file, int64_t otherwise) {
  try {
    return file.Length();
  } catch (const Failure&) {
    return otherwise;
  }
}

}  // namespace

int64_t FreeSpaceWiper::FillTempFile(const std::string& path, int64_t max_bytes,
                                     IFillMethod& pattern, int32_t cluster_size, bool& full) {
  FillFileOutcome outcome;
  FillFile(path, max_bytes, pattern, cluster_size, BufferSize, nullptr, outcome);
  full = outcome.full;
  return outcome.bytes;
}

void FreeSpaceWiper::FillFile(const std::string& path, int64_t max_bytes, IFillMethod& pattern,
                              int32_t cluster_size, int32_t write_size,
                              const FillFileProgress& progress, FillFileOutcome& outcome) {
  outcome = FillFileOutcome{};
  const std::unique_ptr<platform::VolumeFile> file = OpenTempFile(path);
  WriteBuffer buffer(BufferSize);
  int64_t size = std::max<int64_t>(cluster_size, std::min(write_size, BufferSize));
  int64_t& written = outcome.bytes;
  while (written < max_bytes) {
    const auto n = static_cast<int32_t>(
        std::min({size, static_cast<int64_t>(BufferSize), max_bytes - written}));
    pattern.Fill(buffer.Span(), 0, n);
    try {
      file->Write(buffer.Span().first(static_cast<size_t>(n)));
      written += n;
      if (progress && !progress(written)) break;
    } catch (const Failure& failure) {
      // Bytes the volume took before it refused the write are in the file, whatever the
      // refusal: they count, so that the bytes written are what the file holds.
      written = std::max(written, std::min(written + n, LengthOr(*file, written)));
      if (!IsFullVolume(failure)) throw;
      if (n <= cluster_size) {
        outcome.full = true;
        outcome.full_code = failure.Win32Code();
        break;
      }
      // Near the end of the volume the writes shrink until one cluster is refused. The pattern
      // is not rewound: the bytes of the refused attempt are skipped in it.
      size = std::max<int64_t>(cluster_size, n / 2);
      file->Seek(written);
    }
  }
  try {
    file->Flush();
  } catch (const Failure& failure) {
    if (!IsFullVolume(failure)) throw;
    outcome.full = true;
    outcome.full_code = failure.Win32Code();
  }
  file->Close();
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
