#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/folders.h"

// What the cluster-tip phase needs of the operating system beyond plain files and folders: the
// data streams of a file opened one at a time and shared with nobody, what the file system
// reports about them, the list of a file's streams, the link count of an entry, the known
// folders of the running installation and the hidden journal file. Listing folders and reading
// or setting attributes go through FileSystem (files.h).
//
// Streams are named by the file's path and the stream's name as the stream list gives it
// (":Zone.Identifier:$DATA"); an empty name is the main stream. The two are never glued into
// one path here: a file system other than NTFS may hold a file whose name has colons.
namespace tmnv::platform {

// FILE_STANDARD_INFO of an open stream, the parts the wiper reads.
struct StreamStandardInfo {
  int64_t allocation_size = 0;  // bytes allocated to the stream
  uint32_t number_of_links = 0;
  bool delete_pending = false;
};

// FILE_FS_SIZE_INFORMATION's allocation unit of the stream's volume.
struct AllocationUnit {
  uint32_t sectors_per_allocation_unit = 0;
  uint32_t bytes_per_sector = 0;
};

// BY_HANDLE_FILE_INFORMATION's identity of a file. Both survive a move of the volume to
// another device or drive letter: the serial number is the file system's own (NTFS: the lower
// 32 bits of the boot sector's serial number), and on NTFS the index is the file reference,
// the record number in the lower 48 bits and the record's sequence number in the upper 16, so
// that a record used again for another file gives another index.
struct FileIdentityInfo {
  uint32_t volume_serial_number = 0;
  uint64_t file_index = 0;
};

// FILE_BASIC_INFO's times of a file, in 100 ns ticks since 1601-01-01 UTC. 0 is a time the file
// system does not keep when asked, and a time left as it is when set.
struct FileTimes {
  int64_t creation = 0;
  int64_t last_write = 0;
  int64_t last_access = 0;
  bool operator==(const FileTimes&) const = default;
};

// A file or stream open for writing. Not copyable; closed when destroyed (a failure then is
// swallowed, so call Close() where it matters). Not thread-safe. The operations raise
// input/output (or narrower) and access-denied failures with the Windows error code.
class StreamFile {
 public:
  StreamFile() = default;
  virtual ~StreamFile() = default;
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;

  // The length in bytes.
  virtual int64_t Length() = 0;
  // Sets the length; bytes beyond it are cut off, new bytes read as zeros.
  virtual void SetLength(int64_t length) = 0;
  // Writes every byte from the offset on; nothing is buffered in the process.
  virtual void WriteAt(int64_t offset, std::span<const uint8_t> bytes) = 0;
  // Makes everything written durable on the device, the operating system's buffers included.
  virtual void FlushToDisk() = 0;
  // Closes; a second call does nothing.
  virtual void Close() = 0;
  // Sets the attributes of the file the handle has open. Through the handle, never the name:
  // by now the name may hold another entry, and that one's attributes are not this file's.
  // (Windows: SetFileInformationByHandle with FILE_BASIC_INFO, its times 0, so left as they
  // are.) Fails with an input/output or access-denied failure.
  virtual void SetAttributes(uint32_t attributes) = 0;
};

// The journal file CreateJournalFile makes, held with the folder it was made in from its making
// until it is gone.
class JournalFile : public StreamFile {
 public:
  // Deletes the journal's name in the folder it was made in, through that held folder, and only
  // while the name still leads to this file; the file stays open (Close follows). A name that is
  // gone or leads to another entry by now (the journal moved away, something else put at its
  // name) is left alone: ERROR_CANT_ACCESS_FILE (1920), an input/output failure. What stands
  // at the name then is not the run's to delete, and the journal under its other name is not
  // the run's to look for. Windows: the name is opened relative to the folder's handle with
  // FILE_OPEN_REPARSE_POINT and DELETE access, its FILE_ID_INFO compared with the journal's,
  // and that handle given FileDispositionInfoEx.
  virtual void Delete() = 0;
};

// One data stream, open for reading and writing and shared with nobody. The queries answer as
// Windows calls do: false with the Windows error code when they cannot, raising nothing.
class TipStream : public StreamFile {
 public:
  // SetFileTime with -1 for the last-access and last-write times: the operations done through
  // this stream leave these two times of the file as they were. 0, or the Windows error code
  // when the times cannot be kept.
  virtual uint32_t KeepFileTimes() = 0;
  virtual bool QueryStandardInfo(StreamStandardInfo& out, uint32_t& error) = 0;
  // FileAttributes of FILE_BASIC_INFO: the attributes of the file the stream belongs to.
  virtual bool QueryAttributes(uint32_t& attributes, uint32_t& error) = 0;
  virtual bool QueryAllocationUnit(AllocationUnit& out, uint32_t& error) = 0;
  virtual bool QueryIdentity(FileIdentityInfo& out, uint32_t& error) = 0;
  // The identity of the file the stream belongs to, as a held folder's listing gives it
  // (folders.h), so that the opened stream can be checked to be of the file that was listed;
  // a named stream answers its file's. Asked of the open stream itself, never of a path.
  // Windows: FILE_ID_INFO (folders.h). Linux: the
  // descriptor's device and inode number, from the status read when it was opened (ntfs-3g
  // gives a named stream its file's inode number).
  virtual bool QueryEntryIdentity(EntryIdentity& out, uint32_t& error) = 0;
  // The times of the file the stream belongs to, and setting them (SetFileTime).
  virtual bool QueryTimes(FileTimes& out, uint32_t& error) = 0;
  virtual bool SetTimes(const FileTimes& times, uint32_t& error) = 0;
  // True when the open stream lies on the volume whose root is `root`, asked of the stream
  // itself, so that no path resolved on the way (a link, a volume mounted in a folder) can
  // lead elsewhere; false when either cannot be asked. Linux: the descriptor's device is the
  // root's. Windows: the volume GUID path of the stream (GetFinalPathNameByHandleW with
  // VOLUME_NAME_GUID) is the one GetVolumeNameForVolumeMountPointW gives for the root. Serial
  // numbers are not compared: no serial is unique between volumes (EntryIdentity, folders.h).
  virtual bool LiesOnVolumeOf(const std::string& root) = 0;
};

// A journal file an earlier run left in a volume root, as OpenLeftJournal finds it.
struct LeftJournal {
  enum class Standing {
    kOwn,      // one this program can have written: `content` holds its bytes
    kHeld,     // another process has it open as its journal: a run is still using it
    kForeign,  // not one this program can have written: `why` says what it is instead
  };
  Standing standing = Standing::kForeign;
  std::string content;
  std::string why;
  // kOwn: the identity of the file that was read, as a held folder's listing gives it
  // (folders.h): only that file is deleted under the name once judged.
  EntryIdentity identity;
  // kOwn: keeps the journal from every other run until released.
  std::shared_ptr<void> hold;
};

// FindFirstStreamW / FindNextStreamW over one file's data streams; the search is released when
// the object is destroyed.
class StreamSearch {
 public:
  StreamSearch() = default;
  virtual ~StreamSearch() = default;
  StreamSearch(const StreamSearch&) = delete;
  StreamSearch& operator=(const StreamSearch&) = delete;

  // The first call is FindFirstStreamW, every later one FindNextStreamW. True with the next
  // stream's name ("::$DATA" for the main stream, ":name:$DATA" for another); false with the
  // Windows error code when there is none: 38 at the end of the list.
  virtual bool Next(std::string& name, uint32_t& error) = 0;
};

// The known folders the cluster-tip phase leaves alone, of the running installation.
enum class KnownFolder {
  ProgramFiles,
  ProgramFilesX86,
  ProgramFilesCommon,
  ProgramFilesCommonX86,
  ProgramData,
};

// Thread-safe. Paths are Windows-form text as everywhere above the platform layer.
class TipStreams {
 public:
  virtual ~TipStreams() = default;

  // Opens an existing stream for reading and writing, shared with nobody. Failures: a missing
  // file 2 (3 for a missing folder), a stream another holder has open 32, access denied 5 (a
  // read-only file is refused as Windows refuses it), anything else an input/output failure.
  // `file_attributes` are the file's attributes (FileSystem::GetAttributes) when the caller has
  // just read them: they decide the read-only refusal and are what the stream's
  // QueryAttributes answers until the stream changes the file, so that they are not read a
  // second time. None: they are read here.
  virtual std::unique_ptr<TipStream> OpenExclusive(const std::string& file_path,
                                                   const std::string& stream_name,
                                                   std::optional<uint32_t> file_attributes) = 0;
  std::unique_ptr<TipStream> OpenExclusive(const std::string& file_path,
                                           const std::string& stream_name) {
    return OpenExclusive(file_path, stream_name, std::nullopt);
  }
  // The data streams of a file, listed on request. Never fails itself; see StreamSearch.
  virtual std::unique_ptr<StreamSearch> FindStreams(const std::string& file_path) = 0;
  // Why the named streams of a volume's files cannot be opened where the volume keeps them;
  // "" when they can. The stream list of a file with such streams fails with 50 after the main
  // stream.
  virtual std::string NamedStreamsUnreachable(const std::string& volume_root) = 0;
  // The number of hard links of an entry (links not followed); false when it cannot be opened
  // or asked.
  virtual bool TryGetLinkCount(const std::string& path, uint32_t& links) = 0;
  // The folder's path, verified: "" when the installation has no such folder.
  virtual std::string KnownFolderPath(KnownFolder folder) = 0;
  // Creates the new file `name` (one name) in the held folder `folder` (code 80 when the name
  // holds any entry, a link included, which is never followed) for writing, writing through to
  // the device: every write is durable when it returns, so FlushToDisk has nothing left to do
  // for the bytes written. Others may read it but neither write nor delete it, and until it is
  // closed OpenLeftJournal of another process finds it held. Windows: CREATE_NEW with its own
  // protected DACL (no inherited entries; full access for Administrators and SYSTEM, nothing
  // for anyone else) and the Administrators group as owner: a file made in C:\ otherwise
  // inherits Modify for Authenticated Users from the root, and OpenLeftJournal would rightly
  // take it for a file anybody could have written.
  virtual std::unique_ptr<JournalFile> CreateJournalFile(Folder& folder,
                                                         std::string_view name) = 0;
  // Opens the journal `name` found in the held volume root `folder`, relative to it and never
  // through a link, and reads at most `max_bytes` of it. It is the program's own only when it is
  // a regular file (no link, no device or pipe) that nobody but this program's user can have
  // written. Linux: opened with O_NOFOLLOW | O_NONBLOCK and
  // checked by fstat on that descriptor: owned by the effective user and without a group or
  // other write bit; a volume whose file system checks no permissions at all (ntfs-3g without
  // the permissions option shows every file as 0777 of the mounting user) lets whoever could
  // write the journal change every file of the volume directly, so there the owner alone
  // counts. Then flock(LOCK_EX | LOCK_NB): a run that has its journal open holds it so.
  // Windows: CreateFile with FILE_FLAG_OPEN_REPARSE_POINT and share mode none, which fails
  // with 32 while the writing run has it open; it is one of this program's only when it is
  // owned by the Administrators group (or this user) and its DACL is protected and grants no
  // write, delete, permission or ownership access to anybody but Administrators and SYSTEM,
  // as CreateJournalFile makes it. An inherited entry disqualifies it: the root of C:\ lets
  // Authenticated Users create folders there (not files), and everything made below the root,
  // a file an administrator makes in it included, inherits Modify for them; a data volume's
  // root commonly lets them create files as well. Failures of the open or the read are raised
  // (input/output or access denied).
  virtual LeftJournal OpenLeftJournal(Folder& folder, std::string_view name,
                                      uint64_t max_bytes) = 0;
};

}  // namespace tmnv::platform
