#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"

namespace tmnv::platform {

// The largest fill file the free-cluster fill makes: a volume needs one file entry (and, while
// the fill files are held, one descriptor) per this many free bytes for the fill.
inline constexpr int64_t kLargestFillFile = 104857600;

// The figures GetDiskFreeSpaceW reports for a volume root.
struct DiskGeometry {
  uint32_t sectors_per_cluster = 0;
  uint32_t bytes_per_sector = 0;
  uint64_t free_clusters = 0;
  uint64_t total_clusters = 0;
};

// The byte figures GetDiskFreeSpaceExW reports for a path on a volume.
struct VolumeSpace {
  int64_t total_bytes = 0;
  int64_t available_bytes = 0;  // free for the caller (quotas and reserved blocks count)
  int64_t free_bytes = 0;       // free on the volume
  // Why free bytes are kept from this caller's writes, when some are ("kept for user 1000 and
  // group 1000": ext4's reserved blocks belong to another owner); empty otherwise.
  std::string kept_from_caller;
};

// What a look through the file records of an NTFS volume's master file table found.
struct FreeFileRecords {
  int64_t records = 0;  // records the table holds (its valid data length over the record size)
  int64_t free = 0;     // of those, the records not in use
  // Of the free ones, those that still hold a name or data of a file: an attribute other than
  // the standard information, or any byte after the end of the attributes. A record that
  // never held a file holds neither; neither do the records of files the caller made itself.
  int64_t holding_old = 0;
};

// What became of a TRIM of the clusters that deleted files freed on a volume.
struct FreedClustersTrim {
  // 0 when the storage has been told; else the Windows code of why it has not (5: this
  // process lacks the right to ask; 50: the volume or its storage takes no TRIM, or none is
  // sent to it).
  uint32_t error = 0;
  // No TRIM was sent at all: the file system's TRIM is not known to leave the clusters of
  // live files alone (ntfs-3g's discards clusters that files hold at the end of the volume).
  bool withheld = false;
  // Why the storage has not been told, in words for the log; empty when it has, or when the
  // volume merely refused (the code then says it all).
  std::string why;

  // The volume was asked and refused, with the Windows code and, where the code does not say
  // it all, why.
  static FreedClustersTrim Refused(uint32_t code, std::string why = {}) {
    FreedClustersTrim answer;
    answer.error = code;
    answer.why = std::move(why);
    return answer;
  }
  // None was sent (50), for the reason given.
  static FreedClustersTrim Withheld(std::string why) {
    FreedClustersTrim answer = Refused(win32::kNotSupported, std::move(why));
    answer.withheld = true;
    return answer;
  }
};

// Windows control codes the erasure uses on an open file.
inline constexpr uint32_t kFsctlSetCompression = 0x9C040;
inline constexpr uint32_t kFsctlGetNtfsVolumeData = 0x90064;
inline constexpr uint32_t kFsctlFileLevelTrim = 0x98208;

// A file on a volume being erased, open for reading and writing and shared with nobody. Not
// copyable; closed when destroyed (a failure then is swallowed, so call Close() where it
// matters). Not thread-safe: one owner at a time.
class VolumeFile {
 public:
  VolumeFile() = default;
  virtual ~VolumeFile() = default;
  VolumeFile(const VolumeFile&) = delete;
  VolumeFile& operator=(const VolumeFile&) = delete;

  // Writes every byte at the current position and moves past them. A file made by
  // CreateFillFile writes through: each write reaches the device, not a cache. Fails with an
  // input/output failure; a full volume gives Windows code 112 (39 when a quota is full).
  // Bytes that reached the file before a failure stay written; the position then is unknown
  // until the next Seek.
  virtual void Write(std::span<const uint8_t> bytes) = 0;
  // Sets the position for the next write.
  virtual void Seek(int64_t position) = 0;
  // The file's length in bytes.
  virtual int64_t Length() = 0;
  // Makes everything written durable on the device.
  virtual void Flush() = 0;
  // Closes the file; a second call does nothing. Fails with an input/output failure when the
  // file system reports a late write error.
  virtual void Close() = 0;

  // FSCTL_SET_COMPRESSION with COMPRESSION_FORMAT_NONE: 0 when the file is stored uncompressed
  // afterwards, else the Windows error code of the refusal. Never fails otherwise.
  virtual uint32_t SetCompressionNone() = 0;

  // FSCTL_FILE_LEVEL_TRIM with its input structure as Windows lays it out (little-endian: key
  // u32, range count u32, then per range offset u64 and length u64): 0 when every range was
  // sent, else the Windows error code (1, 50 or 326: the storage does not take it; 87: a
  // malformed input). Never fails otherwise.
  virtual uint32_t FileLevelTrim(std::span<const uint8_t> input) = 0;
};

// Space a file system keeps back from ordinary writes, opened to the fill files for as long as
// the object lives; destroying it closes it again as it was.
class ReservedSpaceRelease {
 public:
  ReservedSpaceRelease() = default;
  explicit ReservedSpaceRelease(std::vector<std::string> warnings)
      : warnings_(std::move(warnings)) {}
  virtual ~ReservedSpaceRelease() = default;
  ReservedSpaceRelease(const ReservedSpaceRelease&) = delete;
  ReservedSpaceRelease& operator=(const ReservedSpaceRelease&) = delete;

  // What the caller's log must say of the release, one sentence each, though it took: a
  // space that stays open should the process be killed, what an earlier run left of it.
  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  std::vector<std::string> warnings_;
};

// A file or folder a run has made on a volume, held by it for as long as the object lives.
class EntryHold {
 public:
  EntryHold() = default;
  virtual ~EntryHold() = default;
  EntryHold(const EntryHold&) = delete;
  EntryHold& operator=(const EntryHold&) = delete;
};

// A folder a run has made in a volume's root, held from the moment it is made until the
// object is destroyed: every file of the run is made in it through the held folder, and it is
// removed through it, so that a link put at its name (or the folder moved away) never leads a
// file of the run anywhere else. Held as TryHold holds, for a sweep of another run to pass
// over it. Windows: the folder is made with NtCreateFile (FILE_CREATE, FILE_DIRECTORY_FILE,
// FILE_OPEN_REPARSE_POINT) relative to a handle of the root and kept open; its files are made
// with the folder's handle as ObjectAttributes.RootDirectory. Linux: mkdirat on a descriptor of
// the root, the folder opened with O_NOFOLLOW | O_DIRECTORY, its files with openat on it.
class HeldFolder : public EntryHold {
 public:
  // The folder's path as it was made, for messages and for the figures asked of its volume.
  virtual const std::string& Path() const = 0;
  // Volumes::CreateFillFile of the file `name` (one name) in this folder, made there alone
  // (O_CREAT | O_EXCL | O_NOFOLLOW on the held descriptor).
  virtual std::unique_ptr<VolumeFile> CreateFillFile(std::string_view name) = 0;
  // Deletes every entry in the folder (links themselves, never followed; subfolders with what
  // they hold), then the folder itself, wherever it has been moved to on its volume: the entry
  // whose identity is the held folder's. Fails as Volumes::DeleteDirectoryTree fails.
  virtual void DeleteTree() = 0;
};

// Volumes and the files the erasure puts on them. Paths are Windows-form text; roots carry
// their trailing separator (C:\). Thread-safe. Every failure is an input/output failure (or a
// narrower one: a missing file, folder or drive) or an access-denied failure carrying the
// Windows error code; a drive whose volume is not there or not ready fails with code 21.
// A drive that is no volume of its own (a mapped folder that is not a mount point) is not
// ready: nothing may fill the file system it happens to sit on.
class Volumes {
 public:
  virtual ~Volumes() = default;

  // GetDiskFreeSpaceW on a root. False with the Windows error code when it cannot answer; it
  // raises no failure.
  virtual bool GetDiskFreeSpace(const std::string& root, DiskGeometry& out, uint32_t& error) = 0;
  // GetDiskFreeSpaceExW on any path of a volume.
  virtual VolumeSpace GetDiskFreeSpaceEx(const std::string& path) = 0;
  // The file system's name as the volume reports it ("NTFS", "FAT32", "exFAT", ...). A volume
  // whose file system cannot be told is never given another file system's name: it fails, with
  // access denied (5) when it is rights that are missing (on Linux a FUSE mount whose device
  // this process may not read), else as not ready (21).
  virtual std::string FileSystemName(const std::string& root) = 0;
  // Fails when this program cannot erase the volume's free space and prove it: with access
  // denied (5) when this process lacks what the phases take (the message names each thing
  // that is missing and ends with what gives it all, "run it as root"), else as not ready
  // (21), write protected (19) or not supported (50), with a message that names what the
  // volume is and what to do. `trims`: the run sends TRIM after the fill. Returns when nothing
  // is missing; changes nothing. On Linux only NTFS through ntfs-3g (streams_interface=windows)
  // and ext4 whose clusters are its blocks are erased, only through the folder the volume
  // itself is mounted on and only when it is mounted read-write; an erasure takes reading the
  // device behind an NTFS volume (its boot sector and master file table, where the cluster
  // tips and free file records are found), and on ext4 CAP_SYS_ADMIN (the journal checkpoint
  // and FITRIM), giving up the clusters ext4 holds back for itself, and writing the blocks
  // ext4 keeps for an owner (root by default). A drive that is missing or not ready fails as
  // the other calls do.
  virtual void CheckEraseRights(const std::string& root, bool trims) {
    (void)root;
    (void)trims;
  }
  // True when the path is the root of a volume. Never fails.
  virtual bool IsVolumeRoot(const std::string& path) = 0;
  // True when two existing paths lie on the same volume (on Linux: the same device). Never
  // fails; false when either path cannot be asked about.
  virtual bool SameVolume(const std::string& a, const std::string& b) = 0;

  // Opens the free space that the volume's file system keeps back from ordinary writes (on
  // Linux: the clusters ext4 holds back for itself) to this program's writes until the
  // returned object is destroyed. None when nothing is kept back (NTFS) and nothing is to be
  // said of it (ReservedSpaceRelease::Warnings). Blocks kept for an
  // owner (ext4's reserved blocks) stay as they are: only their owner writes them, and
  // GetDiskFreeSpaceEx tells who that is. Fails, with a message that says why, when the space
  // cannot be opened.
  virtual std::unique_ptr<ReservedSpaceRelease> ReleaseReservedSpace(const std::string& root) {
    (void)root;
    return nullptr;
  }

  // Makes sure the storage has been told (TRIM) that the clusters which files deleted on the
  // volume gave up are free, for a caller that counts on delete notification or file-level
  // TRIM. Never fails: what became of it is the answer. On Windows NTFS sends TRIM for a
  // file's clusters as it deletes the file (delete notification), and file-level TRIM sent it
  // before, so the Windows form of the call succeeds without work. Linux sends TRIM for
  // neither unless the volume is mounted to, so there the call trims the volume's free space,
  // but only on a file system whose TRIM is known to leave every cluster a file holds alone
  // (ext4); to any other none is sent.
  virtual FreedClustersTrim TrimDeletedClusters(const std::string& root) {
    (void)root;
    return {};
  }

  // Creates a new file (fails with code 80 when the name exists), open for reading and
  // writing, shared with nobody, writing through to the device. A volume that refuses a new
  // file for want of room answers "disk full" (112); a volume that refuses it while it still
  // has free clusters, because no further file entry can be made (no free inode on ext4; on
  // Linux the free clusters tell this apart, Windows gives 112 for both), answers 82.
  // The file stays held by this object after the returned one is closed, until DeleteFile of
  // the same path has removed it (Windows: a handle kept open with FILE_SHARE_DELETE alone;
  // Linux: a descriptor of its own): others may rename in a volume's root, and a fill file
  // moved away must neither pass for deleted nor keep its clusters.
  virtual std::unique_ptr<VolumeFile> CreateFillFile(const std::string& path) = 0;
  // Opens an existing file for reading and writing, shared with nobody: a missing file fails
  // with code 2, a file another holder has open this way with 32. A fill file CreateFillFile
  // made and holds is opened as that held file, wherever its name leads by now.
  virtual std::unique_ptr<VolumeFile> OpenExclusive(const std::string& path) = 0;
  // True when the path is an existing file. Never fails. An entry that is there but cannot be
  // asked about (an I/O error, a link loop) counts as existing, so that the engine still tries
  // to delete a fill file there and reports it when it cannot; so does a fill file that
  // CreateFillFile made and still holds, wherever its name went.
  virtual bool FileExists(const std::string& path) = 0;
  // Deletes a file; a missing file is no failure. A fill file that CreateFillFile made is first
  // cut to 0 bytes through the held file, so that whatever name it keeps it holds none of its
  // clusters, then deleted through its name while that still leads to it. One moved away from
  // its name fails with ERROR_CANT_ACCESS_FILE (1920), as every later deletion of it does.
  virtual void DeleteFile(const std::string& path) = 0;
  // Makes every change made on the volume so far durable on its device, deletions included,
  // so that a volume that can no longer write its metadata (forced read-only after an error)
  // says so now rather than showing deleted files again after the next mount. Windows:
  // FlushFileBuffers on a handle of the volume (\\.\C:, opened with GENERIC_WRITE). Linux:
  // syncfs on the volume's root. Fails with an input/output failure carrying the Windows code.
  virtual void FlushVolume(const std::string& root) { (void)root; }

  // Creates one folder below an existing one. A name that exists already fails (code 183),
  // so a caller that later deletes the folder with everything in it only ever deletes what
  // it made itself.
  virtual void CreateDirectory(const std::string& path) = 0;
  // Creates the folder `name` (one name) in the root `root` of a volume, made in the root
  // itself as the drive mapping names it, and holds it (HeldFolder). Anything at the name fails
  // with 183, as CreateDirectory; a folder that is not the one made once opened (swapped
  // meanwhile) fails with 1920. A hold that another holder has already is no failure: the
  // folder is held by its handle all the same.
  virtual std::unique_ptr<HeldFolder> CreateHeldDirectory(const std::string& root,
                                                          std::string_view name) = 0;
  // True when the path is an existing folder. Never fails.
  virtual bool DirectoryExists(const std::string& path) = 0;
  // Deletes a folder with every file and folder in it; links inside are removed themselves,
  // never followed. A missing folder is no failure.
  virtual void DeleteDirectoryTree(const std::string& path) = 0;

  // FSCTL_GET_NTFS_VOLUME_DATA on a path of the volume: fills `out` with the
  // NTFS_VOLUME_DATA_BUFFER (and its extended part when `out` has room) and sets `returned`.
  // False with the Windows error code when the volume is not NTFS or cannot answer; it raises
  // no failure.
  virtual bool QueryNtfsVolumeData(const std::string& path, std::span<uint8_t> out,
                                   uint32_t& returned, uint32_t& error) = 0;

  // Takes the file or folder at `path` (a link is not followed: it fails with 1920) for this
  // process until the returned object is destroyed; none when another holder has it, that is
  // when another run still uses it. The holder itself can still delete it. Fill files made by
  // CreateFillFile are held so while they are open. Linux: flock(LOCK_EX | LOCK_NB) on a
  // descriptor opened with O_NOFOLLOW | O_NONBLOCK (EWOULDBLOCK: held). Windows: CreateFile
  // with FILE_READ_DATA access (FILE_LIST_DIRECTORY for a folder), share mode FILE_SHARE_DELETE
  // alone, FILE_FLAG_BACKUP_SEMANTICS and FILE_FLAG_OPEN_REPARSE_POINT. Share modes weigh only
  // read, write and delete access, both ways: the hold shares neither reading nor writing, so
  // it fails with 32 against every handle open with read, write or execute access to the data
  // (FILE_READ_DATA, FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_EXECUTE), whatever that handle
  // shares: a second hold, a fill file open, any reader or writer at all. While it stands, so
  // does every later open that asks for such access. The holder's own deletion by path asks for
  // DELETE alone and shares reading, writing and deletion, so it gets in. (A hold that asked
  // for DELETE alone and shared DELETE would let a second one in.) Fails with 2 when nothing is
  // there, or as an open fails otherwise.
  virtual std::unique_ptr<EntryHold> TryHold(const std::string& path) {
    (void)path;
    return std::make_unique<EntryHold>();
  }

  // Reads every file record of the master file table of the NTFS volume of `path` and counts
  // the free ones that still hold old content (FreeFileRecords). A record counts as free when
  // the table's bitmap or the record's own header says so. On Windows the records are read
  // from $MFT and its bitmap from $MFT:$Bitmap through the volume handle (reading the table's
  // clusters as FSCTL_GET_RETRIEVAL_POINTERS maps them): FSCTL_GET_NTFS_FILE_RECORD hands
  // out only records in use. A record whose file name (or whose base record's file name)
  // starts with `own_prefix` is one of the caller's and holds nothing old. False with the
  // Windows error code when the volume is not NTFS or its table cannot be read; it raises no
  // failure. A table of a large volume takes long to read: `go_on`, when given, is asked
  // between the reads (one MiB each), and when it answers false the count stops there: false
  // with ERROR_CANCELLED (1223).
  virtual bool CountFreeFileRecords(const std::string& path, const std::string& own_prefix,
                                    FreeFileRecords& out, uint32_t& error,
                                    const std::function<bool()>& go_on = {}) {
    (void)path;
    (void)own_prefix;
    (void)go_on;
    out = {};
    error = 1;  // ERROR_INVALID_FUNCTION
    return false;
  }
};

}  // namespace tmnv::platform
