#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tmnv::platform {

// The identity of an entry: which volume holds it and which entry of that volume it is. Two
// names with one identity name one entry. Equal identities prove that only within one volume:
// no volume serial, of 32 or 64 bits, is unique between volumes (a cloned or restored disk
// attached beside its original carries the same ones), so which volume an entry lies on is
// proven by the volume itself (TipStream::LiesOnVolumeOf), never by comparing identities.
// Linux: st_dev and st_ino. Windows: on NTFS and ReFS, FILE_ID_INFO (FileIdInfo) of the open
// handle, its 64-bit volume serial number and 128-bit file id; the id's upper 64 bits are 0 on
// NTFS, and an entry whose id needs them (ReFS) fails where its identity is asked, as not
// supported (50). FAT, exFAT and many network shares refuse FileIdInfo (50 or 87): there the
// identity is FileInternalInformation's 64-bit index with the FileFsVolumeInformation serial.
// On FAT and exFAT that index is where the entry's directory record lies, so it changes when
// the entry is renamed or moved: a rename between a listing and the call on the listed entry
// shows as another entry, which the call refuses as changed.
struct EntryIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const EntryIdentity&) const = default;
};

// One entry of a listing made through a held folder, with the identity the entry had when
// listed. `attributes` tells its kind: kDirectory for a folder, kReparsePoint (with kDirectory
// for a folder link) for a link or for the root of another volume mounted there, kNormal
// otherwise.
struct FolderEntry : DirectoryEntry {
  EntryIdentity identity;
};

// A folder held open, so that a walk below it never resolves a path string again: whatever it
// lists, opens, changes or removes is named relative to the held folder, and nothing a path
// leads through can be swapped for a link on the way. A link is never followed: on Windows the
// folder and every entry are opened with FILE_FLAG_OPEN_REPARSE_POINT (and
// FILE_FLAG_BACKUP_SEMANTICS for folders), so that a junction, symbolic link or mount point is
// the entry itself; on Linux with O_NOFOLLOW relative to the held descriptor (openat, unlinkat).
// Failures are those of FileSystem (files.h). Not thread-safe.
class Folder {
 public:
  Folder() = default;
  virtual ~Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder's path as it was reached, for messages only: nothing is ever opened by it.
  virtual const std::string& Path() const = 0;
  virtual EntryIdentity Identity() const = 0;
  // The entries, in the platform's order, without "." and "..". A name Windows could not hold
  // comes with kUnusableNameMark before it; no call here takes it. `kinds_only`: a plain file
  // comes with the identity the listing itself gives, which spares a question per file
  // (Windows: the 128-bit file id of FileIdExtdDirectoryInformation with the folder's 64-bit
  // volume serial number; where the file system refuses that class (FAT, exFAT), the 64-bit
  // FileId of FileIdBothDirectoryInformation, the index FileInternalInformation gives; Linux:
  // the entry's inode number with the folder's device).
  virtual std::vector<FolderEntry> List(bool kinds_only = false) = 0;
  // The folder's own named data streams (NTFS lets a folder hold them as a file does), as a
  // file's stream list names them (":name:$DATA"); a folder has no main stream. Windows asks
  // the held handle (FileStreamInformation); ntfs-3g with streams_interface=windows gives
  // them in the folder's "ntfs.streams.list". None where the file system keeps no streams.
  virtual std::vector<std::string> StreamNames() { return {}; }
  // Opens the subfolder `entry` as this folder listed it. When the name now holds a link, the
  // root of another volume, or another entry than the one listed (its identity differs), it is
  // not opened: ERROR_CANT_ACCESS_FILE (1920), an input/output failure.
  virtual std::unique_ptr<Folder> OpenChild(const FolderEntry& entry) = 0;
  // Opens the folder that holds this one; refused as OpenChild refuses unless it is the entry
  // `expected`. A walk that closed the folders above it reaches them again this way.
  virtual std::unique_ptr<Folder> OpenParent(const EntryIdentity& expected) = 0;
  // Sets the attributes of the entry itself. A link, and the root of another volume mounted
  // there, keep theirs: what would change is what they lead to, which is not this folder's.
  // Refused as OpenChild refuses when the name now holds another entry than the one listed.
  virtual void SetChildAttributes(const FolderEntry& entry, uint32_t attributes) = 0;
  // Removes the entry itself: a file or a link of any kind without following it, or an empty
  // folder; the root of a mounted volume stays (in use). An entry gone already is no failure;
  // one whose name now holds another entry is refused as OpenChild refuses. A file goes whatever
  // its attributes, and they are left as they are: a file with further names (hard links) keeps
  // the attributes those names see. Windows: FileDispositionInfoEx with
  // FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
  // FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE on the entry opened with
  // FILE_FLAG_OPEN_REPARSE_POINT (NTFS, Windows 10 1809 and later). FAT and exFAT know neither
  // flag (87): there the read-only attribute is cleared first (no file there has a further
  // name to keep it for; a deletion that then fails leaves it cleared) and FileDispositionInfo
  // deletes the entry, which stays at its name until every handle to it is closed. Linux:
  // unlinkat, which no attribute bars (ntfs-3g included).
  virtual void RemoveChild(const FolderEntry& entry) = 0;

  // Making and opening entries by name in the held folder. `name` is one name (no separator,
  // not "." or ".."); it is resolved in the held folder alone, so nothing above it can lead the
  // call elsewhere once the folder is held. Windows: NtCreateFile with this folder's handle as
  // ObjectAttributes.RootDirectory and FILE_OPEN_REPARSE_POINT, so that a reparse point at the
  // name is the entry itself and is refused. Linux: openat, mkdirat and renameat on the held
  // descriptor, with O_NOFOLLOW. A folder that can only be walked (a view of a listing) fails
  // each of them with ERROR_NOT_SUPPORTED (50).

  // Opens the subfolder `name`. A link at the name, or the root of another volume mounted there,
  // is refused, never followed: ERROR_CANT_ACCESS_FILE (1920). Nothing there fails as a missing
  // file or folder (2 or 3), a file there with 3 (Windows: 267, no folder).
  virtual std::unique_ptr<Folder> OpenSubfolder(std::string_view name);
  // Makes the subfolder `name` and opens it. Any entry at the name, whatever its kind (a folder,
  // a file, a pipe, a link, one that leads nowhere included), fails with ERROR_ALREADY_EXISTS
  // (183): an entry planted at the name is never taken for the new folder. The opened folder is
  // checked to be one of this folder's volume, not another volume's root, with this folder
  // above it, so that nothing made in it lands elsewhere; else 1920 and nothing is opened.
  virtual std::unique_ptr<Folder> MakeSubfolder(std::string_view name);
  // FileSystem::WriteAllBytes of the file `name` in this folder: the temporary file is made in
  // the held folder and renamed over `name` there, failing as WriteAllBytes fails (Windows:
  // the rename through FileRenameInformationEx with RootDirectory set to this folder's handle
  // and the flags WriteAllBytes names, FileRenameInformation with ReplaceIfExists where the file
  // system refuses them).
  virtual void WriteFile(std::string_view name, std::string_view bytes);
  // Removes what a WriteFile ended by the end of its process (a kill, a power loss) left in this
  // folder: the regular files of the temporary names WriteFile gives, each removed as listed
  // (RemoveChild), never a link or a folder. Returns their names. Where WriteFile makes no
  // named temporary file, and in a folder that can only be walked, there is nothing to remove.
  virtual std::vector<std::string> RemoveInterruptedWrites() { return {}; }
  // FileSystem::ReadAllBytes of the regular file `name` in this folder, with the identity of
  // the file read put in `read`: a caller that later removes the file removes it only while
  // the name still leads to that one (RemoveChild with that identity). A link at the name is
  // refused, never followed: ERROR_CANT_ACCESS_FILE (1920). Windows: NtCreateFile relative to
  // this folder with FILE_OPEN_REPARSE_POINT, refusing a reparse point, and FILE_ID_INFO of
  // the opened handle.
  virtual std::string ReadFile(std::string_view name, uint64_t max_bytes, EntryIdentity* read);
  // FileSystem::OpenAppend of the file `name` in this folder. A file that has further names
  // (hard links) is refused with ERROR_CANT_ACCESS_FILE (1920): what is appended would show in
  // a file that is not only this folder's. Windows: FILE_STANDARD_INFO.NumberOfLinks of the
  // opened handle.
  virtual std::unique_ptr<OutputFile> OpenAppend(std::string_view name);
  // The same for a file the caller makes: any entry at the name (a file, a link of any kind)
  // fails with ERROR_FILE_EXISTS (80), never opened. Windows: NtCreateFile with FILE_CREATE.
  virtual std::unique_ptr<OutputFile> CreateAppend(std::string_view name);
};

// Holds the folder `path` (fully qualified), reached from the root of its volume
// (FileSystem::VolumeRootOf) one name at a time: "." and ".." are taken as text, never above
// the root; a link (symbolic link, junction, mount point) or another volume's root on the way
// is refused with an input/output failure (1920), never followed. A missing folder fails as
// missing (3), or with `make_missing` is made in the held one above it. The root itself is
// opened as FileSystem::OpenFolder opens it.
std::unique_ptr<Folder> HoldFolder(const std::string& path, bool make_missing);

// The subfolder `name` of `folder`, made when it is missing (or made by another meanwhile).
std::unique_ptr<Folder> OpenOrMakeSubfolder(Folder& folder, const std::string& name);

}  // namespace tmnv::platform
