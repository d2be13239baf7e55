#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utc_time.h"
#include "platform/folders.h"

namespace tmnv {

// Where the evidence of a run goes: a folder on a USB stick, or a Windows file share with an
// optional user and password. Every member may be absent (JSON null or not in the file).
struct ResetJobTarget final {
  std::optional<std::string> VolumePath;
  std::optional<std::string> SharePath;  // UNC path
  std::optional<std::string> ShareUser;
  // Handed to the share connection unchanged; never logged.
  std::optional<std::string> SharePassword;

  // True when SharePath is neither absent nor empty. Not a member of the file.
  bool IsShare() const { return SharePath && !SharePath->empty(); }
};

// The reset order, reset-job.json, as the installation on the Windows side leaves it. A member
// missing from the file keeps the default below; the texts the file may set to null (and the
// target) are optional. Plain data: nothing here checks or converts after reading.
struct ResetJob final {
  int32_t Version = 1;
  std::optional<std::string> JobId = std::string();
  UtcTime CreatedUtc;  // 0001-01-01 00:00:00 by default
  std::optional<std::string> ComputerName = std::string();
  std::optional<std::string> WindowsBefore = std::string();
  std::optional<std::string> ResetMethod = std::string();
  // The number of the erase method; not compared with the defined methods here. 5 is Random.
  int32_t EraseMethod = 5;
  bool IsSsd = false;
  std::optional<ResetJobTarget> Target = ResetJobTarget();
  bool KeepFiles = false;
  // The complete JSON text of the erasure record template; none: no record is written.
  std::optional<std::string> RecordTemplate;
  // Copied unchanged into the record; the log tells only whether it is there.
  std::optional<std::string> Authorization;
  // Base64 of the unencrypted PKCS #8 EC private key that signs the record; never logged.
  std::optional<std::string> RecordKey;

  // The largest order file that is read: an order is a few KiB with its record template, and
  // the parsed form of a file takes many times its size in memory.
  static constexpr uint64_t kMaxFileBytes = 16 * 1024 * 1024;

  // Reads the order file at `path` (full path). Fails with the platform's input/output or
  // access-denied failure when the file cannot be read (also when it is no regular file or a
  // link to one, and with Windows code 8 when memory runs out while the order is read or
  // parsed), a bad-data failure for a file larger than kMaxFileBytes, an argument failure for
  // an empty path,
  // a bad-JSON failure for text that is not a well-formed order (its message gives a position
  // and never quotes the file), and a bad-data failure when the file holds the JSON null or a
  // version other than 1.
  static ResetJob Read(const std::string& path);
  // The same of the order file `name` in the held order folder `folder` (`path` names it in
  // messages): the file is opened in that folder alone, a link at the name is refused (1920),
  // and `read` gets the identity of the file that was read, so that the caller deletes that
  // file and no other.
  static ResetJob Read(platform::Folder& folder, std::string_view name, const std::string& path,
                       platform::EntryIdentity* read);
  // Reads an order from its text, already decoded to UTF-8 (DecodeText); `path` only names the
  // file in the version failure. Fails as Read does once the file is read.
  static ResetJob Parse(std::string_view text, const std::string& path);
};

}  // namespace tmnv
