#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/linux/unique_fd.h"
#include "platform/tip_streams.h"

// One stream of a file open for writing on Linux, and how a tip stream is opened shared with
// nobody.
//
// Windows' "shared with nobody" is a write lease here: the kernel grants it only while no other
// descriptor has the file open. A later opener is held back for at most
// /proc/sys/fs/lease-break-time seconds: the lease-break signal is ignored, the lease is never
// given back, and the kernel then breaks it and lets the opener in while the stream is still
// open. Tip writes take far less than that.
// Windows' per-handle freeze of the file times does not exist on Linux: the times are read
// when they are to be kept and set back when the stream is closed, if anything was changed.
namespace tmnv::platform::linux_impl {

class LinuxStreamFile final : public TipStream {
 public:
  // Takes the descriptor. `path` as the caller named the stream, for messages; `base_path` the
  // Linux path of the file the stream belongs to; `ntfs_name` the stream's name on ntfs-3g, ""
  // for the main stream. `write_through`: opened with O_DSYNC.
  LinuxStreamFile(UniqueFd fd, std::string path, std::string base_path, std::string ntfs_name,
                  bool write_through = false);
  ~LinuxStreamFile() override;

  // The file's attributes as the opener read them; they answer until something done through
  // this stream makes them stale.
  void RememberAttributes(uint32_t attributes) { attributes_ = attributes; }
  // The descriptor's fstat as the opener read it, held alike.
  void RememberStat(const struct stat& st) { stat_ = st; }
  // Something that lives as long as the descriptor: released when the stream closes.
  void KeepWhileOpen(std::shared_ptr<void> hold) { hold_ = std::move(hold); }
  // A named stream's file, held (O_PATH) by the opener and checked to be the stream's own: its
  // times, attributes and links are read and set on it, never through `base_path` again.
  void HoldFile(UniqueFd file) { base_fd_ = std::move(file); }

  int64_t Length() override;
  void SetLength(int64_t length) override;
  void WriteAt(int64_t offset, std::span<const uint8_t> bytes) override;
  void FlushToDisk() override;
  void Close() override;
  void SetAttributes(uint32_t attributes) override;

  uint32_t KeepFileTimes() override;
  bool QueryStandardInfo(StreamStandardInfo& out, uint32_t& error) override;
  bool QueryAttributes(uint32_t& attributes, uint32_t& error) override;
  bool QueryAllocationUnit(AllocationUnit& out, uint32_t& error) override;
  bool QueryIdentity(FileIdentityInfo& out, uint32_t& error) override;
  bool QueryEntryIdentity(EntryIdentity& out, uint32_t& error) override;
  bool QueryTimes(FileTimes& out, uint32_t& error) override;
  bool SetTimes(const FileTimes& times, uint32_t& error) override;
  bool LiesOnVolumeOf(const std::string& root) override;

 private:
  bool Stat(int fd, struct stat& st);
  // The status of the stream's file: the descriptor's own for the main stream, the held
  // file's for a named one. False with errno set.
  bool StatFile(struct stat& st);
  // The descriptor of the stream's file and the file's own name.
  int FileFd() const;
  std::string_view FileName() const;
  // Sets the held file's access and write times (a named stream's); false with errno set.
  bool SetHeldFileTimes(const struct timespec (&times)[2]);
  void Changed();
  int Fd(std::string_view operation) const;
  static bool Fail(uint32_t& error);
  int64_t CreationTicks() const;

  UniqueFd fd_;
  UniqueFd base_fd_;       // a named stream's file (O_PATH), held with it
  std::string path_;       // as the caller named it, for messages
  std::string base_path_;  // the Linux path of the file the stream belongs to, for its name
  std::string ntfs_name_;  // the stream's name on ntfs-3g, "" for the main stream
  bool named_stream_;
  bool write_through_;  // opened with O_DSYNC
  bool keep_times_ = false;
  bool changed_ = false;
  std::optional<struct stat> stat_;
  std::optional<uint32_t> attributes_;
  struct timespec kept_times_[2]{};
  std::shared_ptr<void> hold_;
  // The creation time read with the identity from the file's record, until times are set.
  std::optional<int64_t> record_creation_;
};

// Opens the stream at `linux_path` for reading and writing under a write lease, refused with
// 32 while another descriptor has the file open or another process holds a lease on it, and
// with 1920 when it is not a regular file.
// `shown` is the stream as the caller named it (for messages), `base_path` and `ntfs_name` as
// LinuxStreamFile takes them, `attributes` the file's attributes as the caller read them.
std::unique_ptr<LinuxStreamFile> OpenLeasedStream(const std::string& linux_path,
                                                  const std::string& shown,
                                                  const std::string& base_path,
                                                  const std::string& ntfs_name,
                                                  uint32_t attributes);

}  // namespace tmnv::platform::linux_impl
