#include "erasure_engine/cluster_tip_journal.h"

#include <span>

#include "base/failure.h"
#include "base/win_path.h"
#include "erasure_engine/engine_log.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/tip_streams.h"

namespace tmnv {
namespace {

bool IsIoOrAccessDenied(const Failure& failure) {
  return failure.Is(FailureKind::kIo) || failure.Is(FailureKind::kAccessDenied);
}

}  // namespace

ClusterTipJournal::ClusterTipJournal(std::unique_ptr<platform::StreamFile> file,
                                     std::string file_path)
    : file_(std::move(file)), file_path_(std::move(file_path)) {}

ClusterTipJournal::~ClusterTipJournal() = default;

std::unique_ptr<ClusterTipJournal> ClusterTipJournal::TryCreate(const std::string& folder) {
  const std::string name = ".tmnv_tips_" + platform::Rng().NewGuid().ToCompact() + ".tmp";
  const std::string path = PathJoin(folder, name);
  std::unique_ptr<platform::StreamFile> file;
  try {
    file = platform::TipStreamIo().CreateJournalFile(path);
  } catch (const Failure& failure) {
    if (!IsIoOrAccessDenied(failure)) throw;
    engine_log::Write("WARN",
                      "Cluster tips: no journal in {0}, an interrupted wipe cannot be repaired: {1}",
                      {folder, failure.Message()});
    return nullptr;
  }
  try {
    platform::Files().SetAttributes(path, platform::attr::kHidden);
  } catch (const Failure& failure) {
    // The journal works as well without the hidden attribute.
    if (!IsIoOrAccessDenied(failure)) throw;
  }
  return std::unique_ptr<ClusterTipJournal>(new ClusterTipJournal(std::move(file), path));
}

std::string ClusterTipJournal::FormatLine(const std::string& path, uint32_t volume_serial_number,
                                          uint64_t file_index, int64_t stream_length,
                                          int64_t extended_length) {
  std::string line = "1\t";
  line += std::to_string(volume_serial_number);
  line += '\t';
  line += std::to_string(file_index);
  line += '\t';
  line += std::to_string(stream_length);
  line += '\t';
  line += std::to_string(extended_length);
  line += '\t';
  // Paths are UTF-8 text already; they are written as they are.
  line += path;
  return line;
}

void ClusterTipJournal::Record(const std::string& path, uint32_t volume_serial_number,
                               uint64_t file_index, int64_t stream_length,
                               int64_t extended_length) {
  const std::string line =
      FormatLine(path, volume_serial_number, file_index, stream_length, extended_length);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
  file_->WriteAt(0, bytes);
  // Nothing of a longer earlier line may stay behind the new one.
  file_->SetLength(static_cast<int64_t>(bytes.size()));
  file_->FlushToDisk();
}

void ClusterTipJournal::Dispose(bool keep) {
  if (disposed_) return;
  disposed_ = true;
  file_->Close();
  if (keep) return;
  try {
    platform::Files().SetAttributes(file_path_, platform::attr::kNormal);
    platform::Files().DeleteFile(file_path_);
  } catch (const Failure& failure) {
    if (!IsIoOrAccessDenied(failure)) throw;
    engine_log::Write("WARN", "Cluster tips: journal {0} not deleted: {1}",
                      {file_path_, failure.Message()});
  }
}

}  // namespace tmnv
