/*
 * Turns Windows-form paths into Linux paths, and Linux paths back into Windows form, through a
 * DriveMap built from the TMNV_DRIVES text and the connected shares, and checks single names
 * against what Windows can hold. Parse splits the text with MapItems and keeps only entries whose
 * key is a letter, a letter and colon, or a whole share root. RootFolderOf finds a path's entry by
 * a case-blind match on its root, and ToLinux joins the rest under that folder through Components,
 * so ".." never climbs above it. Failures carry Windows codes, and the hint functions parse the
 * variable again to say what in it to change.
 */
#include "platform/linux/path_map.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/failure.h"
#include "base/text.h"
#include "base/win_path.h"
#include "platform/files.h"
#include "platform/linux/share_map.h"

namespace tmnv::platform::linux_impl {
namespace {

// Read again by each call that uses it, so a change to the environment shows in the next map.
constexpr char kDrivesVariable[] = "TMNV_DRIVES";

// The items of a map text, as written between its ';' separators.
std::vector<std::string_view> MapItems(std::string_view text) {
  std::vector<std::string_view> items;
  size_t pos = 0;
  // Runs while pos <= size, so an empty text or a trailing ';' still yields an empty last item:
  // "a;b;" gives "a", "b", "". Parse drops such items for lacking '=', and LeftOutItems drops them
  // as blank.
  while (pos <= text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    items.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

// `unmapped_root`: the drive the map has no folder for ("C:"), empty when the path names none
// (a relative or drive-relative path).
[[noreturn]] void ThrowNoDrive(std::string_view path, std::string_view unmapped_root = {}) {
  // The Windows text of code 15 with the path in parentheses; the hint is added only when a drive
  // root was named.
  const std::string message = Win32ErrorText(win32::kInvalidDrive) + " (" + std::string(path) + ")";
  throw FailureFromWin32(
      win32::kInvalidDrive,
      unmapped_root.empty() ? message : WithHint(message, UnmappedDriveHint(unmapped_root)));
}

// Splits the part below a root into components, resolving "." and ".." as text; ".." at the
// root stays at the root, as Windows keeps it there.
std::vector<std::string_view> Components(std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = pos;
    while (end < rest.size() && !IsPathSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(pos, end - pos);
    // ".." drops the last kept part and is ignored when none is left. "\..\a\.\b" gives {"a",
    // "b"}: the empty part and "." are skipped too.
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  return parts;
}

std::string JoinUnder(const std::string& folder, std::string_view rest) {
  std::string out = folder;
  for (std::string_view part : Components(rest)) {
    // A '/' is added only when the text so far lacks one, so folder "/" and rest "a" give "/a",
    // not "//a"; an empty rest returns the folder as it is.
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += part;
  }
  return out;
}

// Length of the share root "\\server\share" at the start of `path` (0 when there is none).
size_t ShareRootLength(std::string_view path) {
  // "\\srv\sh\x" ends its server at 5 and its share at 8, giving 8, the length of "\\srv\sh".
  // "\\srv", "\\srv\" and "\\\x" give 0: a server and a share name are both required.
  if (path.size() < 3 || !IsPathSeparator(path[0]) || !IsPathSeparator(path[1])) return 0;
  size_t server_end = 2;
  while (server_end < path.size() && !IsPathSeparator(path[server_end])) ++server_end;
  if (server_end == 2 || server_end >= path.size()) return 0;
  size_t share_end = server_end + 1;
  while (share_end < path.size() && !IsPathSeparator(path[share_end])) ++share_end;
  if (share_end == server_end + 1) return 0;
  return share_end;
}

std::string NormalizeShareRoot(std::string_view root) {
  std::string out;
  // Either separator is accepted in a share root, so "//srv/sh" and "\\srv\sh" compare equal; "C:"
  // passes unchanged.
  for (char c : root) out.push_back(c == '/' ? '\\' : c);
  return out;
}

}  // namespace

bool IsWindowsName(std::string_view name) {
  constexpr std::string_view kForbidden = "\\/:*?\"<>|";
  for (const char c : name) {
    // U+0000 falls under the control test. Bytes from 0x80 up pass, so UTF-8 names are kept. An
    // empty name passes here; OneName refuses it.
    if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string ListedName(std::string_view name) {
  if (IsWindowsName(name)) return std::string(name);
  // The mark makes RefuseNul fail on any path built from this name.
  std::string marked(1, kUnusableNameMark);
  marked += name;
  return marked;
}

void RefuseNul(std::string_view text, std::string_view operation) {
  if (text.find('\0') == std::string_view::npos) return;
  throw FailureFromWin32(win32::kInvalidName, Win32ErrorText(win32::kInvalidName) + " (" +
                                                  std::string(operation) + ", " +
                                                  std::string(text) + ")");
}

std::string OneName(std::string_view name, std::string_view operation, std::string_view path) {
  // Checked first, so a name holding U+0000 fails with 123 before the checks for 87.
  RefuseNul(name, operation);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos) {
    throw FailureFromWin32(win32::kInvalidParameter, Win32ErrorText(win32::kInvalidParameter) +
                                                         " (" + std::string(operation) + ", " +
                                                         std::string(path) + ")");
  }
  return std::string(name);
}

DriveMap DriveMap::Parse(std::string_view text) {
  DriveMap map;
  for (const std::string_view item : MapItems(text)) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = TrimWhiteSpace(item.substr(0, eq));
    std::string folder = TrimWhiteSpace(item.substr(eq + 1));
    // Only absolute folders are kept. Trailing slashes are trimmed, but "/" alone stays.
    if (folder.empty() || folder[0] != '/') continue;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string root;
    if (key.size() == 1 && IsDriveLetter(key[0])) {
      // "c" becomes "c:" in its written case; matching ignores case later.
      root = std::string(1, key[0]) + ":";
    } else if (key.size() == 2 && IsDriveLetter(key[0]) && key[1] == ':') {
      root = key;
    } else if (!key.empty() && ShareRootLength(key) == key.size()) {
      root = NormalizeShareRoot(key);
    } else {
      continue;
    }
    // Duplicate roots are all kept; RootFolderOf returns the first, so the earliest entry for a
    // root wins.
    map.entries_.push_back(Entry{std::move(root), std::move(folder)});
  }
  return map;
}

DriveMap DriveMap::FromEnvironment() {
  const char* text = std::getenv(kDrivesVariable);
  DriveMap map = text == nullptr ? DriveMap() : Parse(text);
  // Shares connected by the network layer are share roots like those of the variable.
  for (ShareMount& mount : ShareMounts()) {
    map.entries_.push_back(Entry{std::move(mount.root), std::move(mount.folder)});
  }
  return map;
}

std::optional<std::string> DriveMap::RootFolderOf(std::string_view path) const {
  RefuseNul(path, "path");
  // A Linux path has no root to look up; callers take it as it stands.
  if (!path.empty() && path[0] == '/') return std::nullopt;
  std::string_view root;
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') {
    // "C:" and "C:\..." name the drive; "C:x" would be relative to a current folder.
    if (path.size() > 2 && !IsPathSeparator(path[2])) ThrowNoDrive(path);
    root = path.substr(0, 2);
  } else if (const size_t length = ShareRootLength(path); length > 0) {
    root = path.substr(0, length);
  } else {
    ThrowNoDrive(path);
  }
  const std::string wanted = NormalizeShareRoot(root);
  for (const Entry& entry : entries_) {
    if (EqualsIgnoreCaseAscii(entry.root, wanted)) return entry.folder;
  }
  // A share root has '\' as its second character, a drive root has ':', so this tells an unmapped
  // share (code 3) from an unmapped drive (code 15).
  if (wanted.size() > 2 && wanted[1] == '\\') {
    // A share nobody mounted: the network path is not there.
    throw FailureFromWin32(win32::kPathNotFound,
                           Win32ErrorText(win32::kPathNotFound) + " (" + std::string(path) + ")");
  }
  ThrowNoDrive(path, wanted);
}

std::string DriveMap::ToLinux(std::string_view path) const {
  RefuseNul(path, "path");
  if (!path.empty() && path[0] == '/') return JoinUnder("/", path);
  // RootFolderOf returns a folder or throws for any path not starting with '/', and those returned
  // at 238, so this value is present.
  const std::string folder = *RootFolderOf(path);
  // With C=/mnt/win, "C:\a\..\b" leaves the rest "\a\..\b", resolved to "b", giving "/mnt/win/b".
  const size_t root_length = (path.size() >= 2 && path[1] == ':') ? 2 : ShareRootLength(path);
  return JoinUnder(folder, path.substr(root_length));
}

std::optional<std::string> DriveMap::ToWindows(std::string_view linux_path) const {
  const Entry* best = nullptr;
  for (const Entry& entry : entries_) {
    const std::string& folder = entry.folder;
    // The '/' boundary check keeps "/mnt/win2" from counting as under "/mnt/win".
    const bool under =
        folder == "/" || (linux_path.substr(0, folder.size()) == folder &&
                          (linux_path.size() == folder.size() || linux_path[folder.size()] == '/'));
    // Strict '>' keeps the first of several entries with equally long folders.
    if (under && (best == nullptr || folder.size() > best->folder.size())) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  std::string out = best->root;
  std::string_view rest = linux_path.substr(best->folder == "/" ? 0 : best->folder.size());
  // The mapped folder itself becomes the root with a backslash: "/mnt/win" gives "C:\".
  if (rest.empty()) rest = "/";
  for (char c : rest) out.push_back(c == '/' ? '\\' : c);
  return out;
}

// Builds a fresh map, share list included, on each call.
std::string LinuxPath(std::string_view path) { return DriveMap::FromEnvironment().ToLinux(path); }

namespace {

// The items of a map text that Parse leaves out (blank items aside), as written.
std::vector<std::string> LeftOutItems(std::string_view text) {
  std::vector<std::string> left_out;
  for (const std::string_view written : MapItems(text)) {
    const std::string item = TrimWhiteSpace(written);
    // Each item is parsed alone, so an item counts as left out exactly when Parse keeps nothing of
    // it.
    if (!item.empty() && DriveMap::Parse(item).Entries().empty()) left_out.push_back(item);
  }
  return left_out;
}

// A folder of the map that holds what looks like a further entry ("/mnt/c,E=/mnt/usb"): the
// entries were separated by ',' instead of ';'.
bool HoldsAnotherEntry(std::string_view folder) {
  const size_t comma = folder.find(',');
  // Only a '=' after the comma counts: "/mnt/c,E=/mnt/usb" matches, "/mnt/a,b" does not.
  return comma != std::string_view::npos && folder.find('=', comma) != std::string_view::npos;
}

constexpr std::string_view kSeparatorHint = "; its entries are separated by ';', not ','";

}  // namespace

std::string WithHint(std::string message, std::string_view hint) {
  // An empty hint leaves the message unchanged.
  if (!hint.empty()) message += " " + std::string(hint) + ".";
  return message;
}

std::string UnmappedDriveHint(std::string_view root) {
  const char* text = std::getenv(kDrivesVariable);
  if (text == nullptr) {
    return "TMNV_DRIVES is not set: it names the folder each drive letter stands for, as in "
           "TMNV_DRIVES='C=/mnt/win;E=/media/usb'";
  }
  // Only the variable is parsed here, without the connected shares, since only the variable's text
  // is to blame.
  const DriveMap map = DriveMap::Parse(text);
  std::string hint = "TMNV_DRIVES maps no folder to " + std::string(root) + " (it maps ";
  std::string roots;
  bool separator = false;
  for (const DriveMap::Entry& entry : map.Entries()) {
    roots += (roots.empty() ? "" : ", ") + entry.root;
    // For "C=/mnt/win,E=/mnt/usb" and root "E:", the single entry C: has folder
    // "/mnt/win,E=/mnt/usb", so the hint ends "(it maps C:); its entries are separated by ';', not
    // ','".
    separator = separator || HoldsAnotherEntry(entry.folder);
  }
  hint += (roots.empty() ? "no drive" : roots) + ")";
  const std::vector<std::string> left_out = LeftOutItems(text);
  if (!left_out.empty()) {
    hint += "; ";
    for (size_t i = 0; i < left_out.size(); ++i) {
      hint += (i == 0 ? "'" : ", '") + left_out[i] + "'";
    }
    hint += left_out.size() == 1 ? " is" : " are";
    hint += " not of its form, a drive letter, '=' and an absolute folder (C=/mnt/win)";
  }
  if (separator) hint += kSeparatorHint;
  return hint;
}

std::string DriveFolderHint(std::string_view path, bool folder_is_no_mount_point) {
  const char* text = std::getenv(kDrivesVariable);
  if (text == nullptr || path.empty() || path[0] == '/') return {};
  std::optional<std::string> folder;
  try {
    // RootFolderOf throws for a relative path or an unmapped root; those get no hint.
    folder = DriveMap::Parse(text).RootFolderOf(path);
  } catch (const Failure&) {
    return {};  // a path on no drive of the variable: the map is not to blame here
  }
  if (!folder) return {};
  const size_t root_length = (path.size() >= 2 && path[1] == ':') ? 2 : ShareRootLength(path);
  const std::string root = NormalizeShareRoot(path.substr(0, root_length));
  const std::string mapping = "TMNV_DRIVES maps " + root + " to " + *folder;
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  const bool there = ::stat(folder->c_str(), &st) == 0;
  if (!there || !S_ISDIR(st.st_mode)) {
    return mapping + (there ? ", which is not a folder" : ", which does not exist") +
           (HoldsAnotherEntry(*folder) ? std::string(kSeparatorHint) : std::string());
  }
  // The folder exists as a folder, so only the caller's mount-point finding can still blame the
  // map.
  if (!folder_is_no_mount_point) return {};
  return mapping + ", which is not a mount point: mount the volume on that folder, or map " + root +
         " to the folder it is mounted on";
}

}  // namespace tmnv::platform::linux_impl
