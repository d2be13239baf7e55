#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tip_streams.h"

namespace tmnv {

// The crash journal of the cluster-tip phase: a hidden file in the volume root that names the
// stream being worked on, its length, the length it has while a pass runs and the file's
// times, so that a wipe cut off between lengthening and shortening a stream can be repaired.
// One line, rewritten in place for every stream, deleted when the wipe ends. Used by the
// cluster tip wiper only, which also reads the journals an interrupted run left behind.
//
// The line: the mark "2", the volume serial number, the file index, the stream's length, its length
// while a pass runs, the stream's path, the file's creation, last-write and last-access times
// (100 ns ticks since 1601, 0 for a time the file system does not keep), and a check: the
// CRC-32 of every byte before it, as 8 lower-case hexadecimal digits. Fields are separated by
// one tab; the numbers are unsigned decimals; there is no line end. A line is whole when its
// check holds; bytes behind a whole line are the tail of a longer earlier line whose cut did
// not become durable, and are no part of it. Lines of the mark "1" hold the same fields (the
// version before wrote them so) and are read alike.
class ClusterTipJournal final {
 public:
  // What one whole line says.
  struct Entry {
    uint32_t volume_serial_number = 0;
    uint64_t file_index = 0;
    int64_t stream_length = 0;
    int64_t extended_length = 0;
    std::string path;
    platform::FileTimes times;
  };

  // Holds the folder and creates the hidden, empty journal in it; none (with a WARN line) when
  // the folder refuses either with an input/output or access-denied failure. Other failures
  // are raised.
  static std::unique_ptr<ClusterTipJournal> TryCreate(const std::string& folder);

  ~ClusterTipJournal();
  ClusterTipJournal(const ClusterTipJournal&) = delete;
  ClusterTipJournal& operator=(const ClusterTipJournal&) = delete;

  // Replaces the content by the line of these values and makes it durable. Failures are
  // raised.
  void Record(const std::string& path, uint32_t volume_serial_number, uint64_t file_index,
              int64_t stream_length, int64_t extended_length, const platform::FileTimes& times);

  // Deletes the file through the held root, only while its name still leads to it, and closes
  // it (a WARN line when it cannot be deleted, or when its name leads elsewhere by now: what
  // stands there is left alone; a failure of the close is raised). With `keep`, the file is
  // closed and left where it is, hidden, with its line.
  void Dispose(bool keep = false);

  const std::string& FilePath() const { return file_path_; }

  // The line Record writes.
  static std::string FormatLine(const Entry& entry);
  // The whole line at the start of a journal's content, of the mark "2" or "1"; none when there
  // is none (an empty journal, a line cut short or mixed with another, a check that fails, a
  // line without a check, another mark).
  static std::optional<Entry> ParseLine(std::string_view content);
  // True for the name of a journal file: ".tmnv_tips_", 32 lower-case hexadecimal digits,
  // ".tmp".
  static bool IsJournalName(std::string_view name);

 private:
  ClusterTipJournal(std::unique_ptr<platform::JournalFile> file, std::string file_path);

  std::unique_ptr<platform::JournalFile> file_;
  std::string file_path_;
  bool disposed_ = false;
  int64_t length_ = 0;  // the longest content written since the last cut
};

}  // namespace tmnv
