#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/win_path.h"

namespace tmnv::platform {

class Folder;

// Windows file attribute bits the system looks at.
namespace attr {
inline constexpr uint32_t kReadOnly = 0x1;
inline constexpr uint32_t kHidden = 0x2;
inline constexpr uint32_t kSystem = 0x4;
inline constexpr uint32_t kDirectory = 0x10;
inline constexpr uint32_t kArchive = 0x20;
inline constexpr uint32_t kNormal = 0x80;
inline constexpr uint32_t kTemporary = 0x100;
inline constexpr uint32_t kSparse = 0x200;
inline constexpr uint32_t kReparsePoint = 0x400;
inline constexpr uint32_t kCompressed = 0x800;
inline constexpr uint32_t kOffline = 0x1000;
inline constexpr uint32_t kNotContentIndexed = 0x2000;
inline constexpr uint32_t kEncrypted = 0x4000;
}  // namespace attr

// The character a listing puts before a name that Windows could not hold (one with a
// backslash, a slash, one of : * ? " < > | or a control character, which other file systems
// allow). Joined into a path, such a name would be split or resolved into another entry's
// path ("..\Windows"); no real name holds U+0000, and every operation refuses a path that
// holds it with Windows code 123 (ERROR_INVALID_NAME), so the entry is never reached at all.
inline constexpr char kUnusableNameMark = '\0';

// One entry of a folder listing.
struct DirectoryEntry {
  std::string name;         // the name alone, no path
  uint32_t attributes = 0;  // Windows attribute bits of the entry itself (links not followed)
  bool IsDirectory() const { return (attributes & attr::kDirectory) != 0; }
  bool IsReparsePoint() const { return (attributes & attr::kReparsePoint) != 0; }
  // True for a name the listing marked as one no path can address (kUnusableNameMark).
  bool HasUnusableName() const { return !name.empty() && name[0] == kUnusableNameMark; }
  // The name as the file system holds it, for messages: without the mark.
  std::string_view ShownName() const {
    return HasUnusableName() ? std::string_view(name).substr(1) : std::string_view(name);
  }
};

// A file opened for writing. Not copyable; closed when destroyed (errors then are swallowed,
// so call Close() where they matter).
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all bytes at the current position; fails with an input/output failure.
  virtual void Write(std::string_view bytes) = 0;
  // Hands buffered bytes to the operating system (not forced to the disk).
  virtual void Flush() = 0;
  // Flushes and closes; a second call does nothing.
  virtual void Close() = 0;
  // How many bytes Write has handed to the operating system through this handle, the part of
  // a write that went through before it failed included. Never fails.
  virtual uint64_t BytesWritten() const = 0;
};

// Files and folders. Thread-safe. Every operation that fails raises an input/output failure
// (or a narrower one: file, folder or drive not found, path too long) or an access-denied
// failure, with the Windows error code in the HRESULT; an unmapped drive is a missing drive.
// A path that holds U+0000 is an invalid name (123): it is never cut short at that character.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True when the path is an existing folder (links followed, as Windows follows junctions).
  // Never fails: an unreadable or unmapped path is no folder.
  virtual bool DirectoryExists(const std::string& path) = 0;
  // True when the path is an existing file (not a folder). Never fails.
  virtual bool FileExists(const std::string& path) = 0;
  // Creates the folder and every missing folder above it; an existing folder is no failure.
  virtual void CreateDirectories(const std::string& path) = 0;
  // Opens a file for appending (created when missing), write access, others may read it. The
  // handle is not inherited by child processes. Only a regular file is opened, and the open
  // never waits: a folder, pipe, socket or device is access denied (code 5) or not ready (21).
  // A link at the name is never followed (1920, ERROR_CANT_ACCESS_FILE): lines appended through
  // it would land wherever it points. (Windows: CreateFile with FILE_FLAG_OPEN_REPARSE_POINT,
  // refusing a reparse point.)
  virtual std::unique_ptr<OutputFile> OpenAppend(const std::string& path) = 0;
  // Writes a whole file at once, the way evidence is written: the bytes go to a fresh file of
  // a new temporary name in the same folder (created exclusively, links not followed, never
  // waiting, checked to be a regular file), are flushed to the device, and only then is that
  // file renamed over the name. Whatever stood at the name (an earlier file, a link, a pipe) is
  // replaced as an entry, never opened or followed; a reader finds the old file or the whole
  // new one, never an empty or partial one. On any failure the temporary file is deleted and
  // the name is left as it was. Fails with 3 (the folder is missing), 5 (a folder at the name,
  // or writing refused; on a file system without POSIX renames, FAT and exFAT, also a
  // read-only file at the name or one that another handle holds open), 19 (write-protected
  // volume), 112 (the volume is full), 206 (the name is too long), 1117 (device error).
  // (Windows: CreateFile CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT, WriteFile,
  // FlushFileBuffers, then SetFileInformationByHandle on the new file with FileRenameInfoEx and
  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS |
  // FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE (NTFS, Windows 10 1809 and later), which
  // replaces the entry at the name in one step, a read-only one or one open elsewhere
  // included, as Linux's rename does, or leaves it as it was. Where the file system refuses
  // these flags (87: FAT, exFAT), MoveFileEx with MOVEFILE_REPLACE_EXISTING |
  // MOVEFILE_WRITE_THROUGH, which fails with 5 on such a file at the name. A plain
  // ReplaceIfExists rename or MoveFileEx alone would fail so on NTFS too. Never ReplaceFile:
  // without a backup name a failed ReplaceFile (1176) can leave the old file gone and the new
  // one under its temporary name, and it carries the replaced file's ACL, attributes and named
  // streams into the evidence.)
  virtual void WriteAllBytes(const std::string& path, std::string_view bytes) = 0;
  // Reads a whole regular file (or the one a link leads to) of at most `max_bytes` bytes. The
  // open never waits: a folder, pipe, socket or device given as the file is access denied
  // (code 5) or not ready (21). A larger file fails with ERROR_FILE_TOO_LARGE (223) without
  // being read; no more than `max_bytes` + 1 bytes are read even when it grows meanwhile.
  virtual std::string ReadAllBytes(const std::string& path, uint64_t max_bytes) = 0;
  // Deletes a file; a missing file is no failure (as .NET's File.Delete).
  virtual void DeleteFile(const std::string& path) = 0;
  // The entries of a folder, in the platform's order, without "." and "..". A name Windows
  // could not hold comes with kUnusableNameMark before it.
  virtual std::vector<DirectoryEntry> ListDirectory(const std::string& path) = 0;
  // The same entries where only the kind of each counts (folder or not): an entry the listing
  // itself tells to be a plain file or folder comes with kNormal or kDirectory alone, without
  // its attributes being read; any other entry (a link, or one of unknown kind) comes as
  // ListDirectory gives it. A caller that needs more of an entry asks GetAttributes.
  virtual std::vector<DirectoryEntry> ListDirectoryKinds(const std::string& path) {
    return ListDirectory(path);
  }
  // Attributes of the entry itself (links not followed).
  virtual uint32_t GetAttributes(const std::string& path) = 0;
  // The same, and into `links` the entry's number of hard links as Windows counts them, read in
  // the same look; none where that look does not tell it (TipStreams::TryGetLinkCount asks).
  // Windows: GetFileInformationByHandle (dwFileAttributes, nNumberOfLinks) on the entry opened
  // with FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS.
  virtual uint32_t GetAttributesAndLinks(const std::string& path, std::optional<uint32_t>& links) {
    links.reset();
    return GetAttributes(path);
  }
  virtual void SetAttributes(const std::string& path, uint32_t attributes) = 0;
  // True when `name` is short enough for one entry in the file system that holds `folder` (or
  // would hold it: the nearest existing folder above it is asked). Windows counts 255 UTF-16
  // units; Linux file systems count the bytes of the UTF-8 name (NAME_MAX). Never fails: a
  // file system that cannot be asked takes 255.
  virtual bool NameFits(const std::string& folder, std::string_view name) = 0;
  // True when the folder `path` is the folder `within` or lies anywhere below it, as the file
  // system sees them: links and drive mappings followed, names compared as the file system
  // compares them. Never fails: a path that is not an existing folder lies within nothing.
  virtual bool IsWithin(const std::string& path, const std::string& within) = 0;
  // Removes an empty folder, or a folder link (symbolic link, junction, mount point) itself
  // without touching what is behind it.
  virtual void RemoveDirectory(const std::string& path) = 0;
  // Holds a folder for a walk by handle (folders.h). A link at the path is not followed but
  // refused (the drive's own folder excepted, which the drive mapping names).
  virtual std::unique_ptr<Folder> OpenFolder(const std::string& path) = 0;
  // Where a walk by held folders to `path` starts: the leading part of `path`, as written, that
  // names the root of the volume holding it. A drive path starts at its drive ("C:\"), a share
  // path at its share; a walk from there crosses into no other volume. (Windows: the volume
  // path GetVolumePathNameW gives, for a volume mounted in a folder of another.) Never fails.
  virtual std::string VolumeRootOf(const std::string& path) {
    return PathRoot(path).value_or(std::string());
  }
};

}  // namespace tmnv::platform
