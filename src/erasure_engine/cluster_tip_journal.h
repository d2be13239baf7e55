#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tmnv {

namespace platform {
class StreamFile;
}

// The crash journal of the cluster-tip phase: a hidden file in the volume root that names the
// stream being worked on, its length and the length it has while a pass runs, so that a wipe
// cut off between lengthening and shortening a stream can be repaired. One line, rewritten in
// place for every stream, deleted when the wipe ends. Used by the cluster tip wiper only.
class ClusterTipJournal final {
 public:
  // Creates the hidden, empty journal in the folder; none (with a WARN line) when the folder
  // refuses it with an input/output or access-denied failure. Other failures are raised.
  static std::unique_ptr<ClusterTipJournal> TryCreate(const std::string& folder);

  ~ClusterTipJournal();
  ClusterTipJournal(const ClusterTipJournal&) = delete;
  ClusterTipJournal& operator=(const ClusterTipJournal&) = delete;

  // Replaces the content by the line of these values and makes it durable. Failures are
  // raised.
  void Record(const std::string& path, uint32_t volume_serial_number, uint64_t file_index,
              int64_t stream_length, int64_t extended_length);

  // Closes and deletes the file (a WARN line when it cannot be deleted; a failure of the close
  // is raised). With `keep`, the file is closed and left where it is, hidden, with its line.
  void Dispose(bool keep = false);

  const std::string& FilePath() const { return file_path_; }

  // The line Record writes: "1", serial, index, length, extended length and path, separated by
  // tabs, without a line end.
  static std::string FormatLine(const std::string& path, uint32_t volume_serial_number,
                                uint64_t file_index, int64_t stream_length,
                                int64_t extended_length);

 private:
  ClusterTipJournal(std::unique_ptr<platform::StreamFile> file, std::string file_path);

  std::unique_ptr<platform::StreamFile> file_;
  std::string file_path_;
  bool disposed_ = false;
};

}  // namespace tmnv
