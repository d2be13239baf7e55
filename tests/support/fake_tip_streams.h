#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "platform/tip_streams.h"
#include "support/fake_platform.h"

namespace tmnv::testing {

// In-memory streams for the cluster-tip phase, with fault injection and a log of every call.
// Folders and attributes of the directory entries stay with the FakeFileSystem the fake is
// given; the journal file is made there too, so that its attributes and deletion go through
// that file system.
class FakeTipStreams : public platform::TipStreams {
 public:
  enum class Op {
    kOpen,
    kKeepFileTimes,
    kLength,
    kQueryStandard,
    kQueryAttributes,
    kQueryUnit,
    kQueryIdentity,
    kQueryTimes,
    kSetTimes,
    kSetLength,
    kWrite,
    kFlush,
    kClose,
    kNextStream,  // a call of StreamSearch::Next (path: the file)
    kCreateJournal,
    kJournalWrite,
    kJournalSetLength,
    kJournalFlush,
    kJournalClose,
    kJournalSetAttributes,
    kJournalDelete,
  };

  struct Stream {
    std::string content;
    int64_t allocation = 0;
    uint32_t attributes = platform::attr::kArchive;  // as FILE_BASIC_INFO reports them
    uint32_t links = 1;
    bool delete_pending = false;
    platform::FileIdentityInfo identity{0x1234ABCD, 42};
    // The file's times; the fake changes them only when they are set.
    platform::FileTimes times{133000000000000000, 133100000000000000, 133200000000000000};
    std::vector<std::string> writes;  // the bytes of every write, in order
    bool on_volume = true;  // what LiesOnVolumeOf answers for every root
  };

  explicit FakeTipStreams(FakeFileSystem& files);
  ~FakeTipStreams() override;

  // Adds a stream of a file: "" is the main stream, else the name as listed (":z:$DATA").
  // Named streams are listed in the order added, after "::$DATA".
  Stream& AddStream(std::string_view file, std::string_view stream, std::string_view content,
                    int64_t allocation);
  // The stream, or null. Stream paths are file + stream name, without regard to case.
  Stream* Find(std::string_view path);

  uint32_t sectors_per_cluster = 8;
  uint32_t bytes_per_sector = 512;
  std::map<platform::KnownFolder, std::string> known_folders;
  // What NamedStreamsUnreachable answers for every volume.
  std::string streams_unreachable;
  // Journals OpenLeftJournal finds held by another process, and those it finds foreign (with
  // why), by path as given; every other one is the program's own, read from the file system.
  std::set<std::string> held_journals;
  std::map<std::string, std::string> foreign_journals;

  // The call `op` on `path` ("*" every path) lets `after` matching calls through, then fails
  // `times` times: an operation that raises raises FailureFromWin32(code) (or `failure`); a
  // query answers false with the code.
  void FailOn(Op op, std::string_view path, uint32_t code, int times = 1, int after = 0);
  void FailOn(Op op, std::string_view path, Failure failure, int times = 1, int after = 0);

  // "Op path[ number[ number]]" for every call, in order.
  std::vector<std::string> Calls() const;
  // The content of the journal after every record, in order.
  std::vector<std::string> JournalLines() const;
  // The file attributes every OpenExclusive was given, in order (none: not given).
  std::vector<std::optional<uint32_t>> OpenAttributes() const;

  using platform::TipStreams::OpenExclusive;
  std::unique_ptr<platform::TipStream> OpenExclusive(
      const std::string& file_path, const std::string& stream_name,
      std::optional<uint32_t> file_attributes) override;
  std::unique_ptr<platform::StreamSearch> FindStreams(const std::string& file_path) override;
  std::string NamedStreamsUnreachable(const std::string& volume_root) override;
  bool TryGetLinkCount(const std::string& path, uint32_t& links) override;
  std::string KnownFolderPath(platform::KnownFolder folder) override;
  std::unique_ptr<platform::JournalFile> CreateJournalFile(platform::Folder& folder,
                                                           std::string_view name) override;
  platform::LeftJournal OpenLeftJournal(platform::Folder& folder, std::string_view name,
                                        uint64_t max_bytes) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

std::string_view EnumName(FakeTipStreams::Op op);

}  // namespace tmnv::testing
