#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Windows-form paths to Linux paths. The system above the platform layer speaks Windows paths
// (`C:\Windows.old`, `\\server\share\x`); on Linux a drive letter stands for a folder named in
// the environment variable TMNV_DRIVES, e.g. "C=/mnt/win;E=/media/usb" (letters without regard
// to case; an entry "\\server\share=/mnt/share" maps a share root the same way). A path that
// starts with "/" is a Linux path as it stands. Backslashes become "/", and "." and ".." are
// resolved as text the way Windows resolves them, never above the root, so that no path can
// leave the folder of its drive. Nothing is ever taken relative to the process's current
// folder: a relative path, a drive-relative path ("C:x") and an unmapped drive fail as a missing
// drive (Windows code 15); an unmapped share fails as a missing path (code 3). A path that
// holds U+0000 fails as an invalid name (code 123): Linux would cut it short there, and the
// listings put that character before a name that must not be split or resolved (files.h).
namespace tmnv::platform::linux_impl {

// True when Windows could hold `name` as one file or stream name: no backslash, slash,
// : * ? " < > |, control character or U+0000. One rule for every file system: ext4 and
// ntfs-3g without windows_names take all of these, and a backslash or ".." inside a name
// must never turn it into another entry's path.
bool IsWindowsName(std::string_view name);

// A name read from the disk as the listings hand it out: unchanged when Windows could hold
// it, else with kUnusableNameMark (U+0000) before it, so that every path made from it is
// refused rather than resolved.
std::string ListedName(std::string_view name);

// Raises the invalid-name failure (123) when `text` holds U+0000; `operation` and the text
// name the call in the message.
void RefuseNul(std::string_view text, std::string_view operation);

// `name` as one entry's name in a held folder: U+0000 as RefuseNul, and an empty name, "." ,
// ".." or one holding a separator (which would lead out of the folder) as an invalid
// parameter (87); `path` names it in the failure.
std::string OneName(std::string_view name, std::string_view operation, std::string_view path);

class DriveMap {
 public:
  // One mapping: the root as written in the map ("C:" or "\\server\share") and its folder
  // (absolute, without a trailing "/" unless it is "/").
  struct Entry {
    std::string root;
    std::string folder;
  };

  DriveMap() = default;
  // Reads a map in the TMNV_DRIVES form. Malformed entries (no "=", a relative folder, a key
  // that is neither one letter nor a share root) are left out.
  static DriveMap Parse(std::string_view text);
  // The map of the environment variable TMNV_DRIVES (empty when it is not set), followed by
  // the shares the network layer has connected (share_map.h).
  static DriveMap FromEnvironment();

  // The Linux path of a Windows-form or Linux path; raises a missing-drive failure (code 15)
  // for an unmapped drive, a relative or drive-relative path, and a missing-path failure
  // (code 3) for an unmapped share.
  std::string ToLinux(std::string_view path) const;
  // The folder of the drive or share root that `path` starts with, none for a Linux path; a
  // missing-drive failure as ToLinux.
  std::optional<std::string> RootFolderOf(std::string_view path) const;
  // The Windows form of a Linux path under a mapped folder ("/mnt/win/a" -> "C:\a"; the
  // deepest mapped folder wins), none when no mapping holds it.
  std::optional<std::string> ToWindows(std::string_view linux_path) const;

  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// DriveMap::FromEnvironment().ToLinux(path).
std::string LinuxPath(std::string_view path);

// A failure's message followed by a sentence that says what to fix (below), when there is one.
std::string WithHint(std::string message, std::string_view hint);

// What to fix in TMNV_DRIVES for a drive ("C:") it maps no folder to: the variable is not set,
// it names other drives only, entries that are not of its form, entries separated by ','.
// One sentence without the full stop, for the end of a failure's message.
std::string UnmappedDriveHint(std::string_view root);

// What to fix in TMNV_DRIVES when a path on one of its drives cannot be reached because of the
// folder the variable maps the drive to: the folder does not exist (a word on ',' where it
// holds what looks like a further entry), or, when the caller found that the folder is no mount
// point (`folder_is_no_mount_point`), that it is none. Empty when the variable is not to blame
// (and for a Linux path, or a drive the variable does not map). A sentence as above.
std::string DriveFolderHint(std::string_view path, bool folder_is_no_mount_point = false);

}  // namespace tmnv::platform::linux_impl
