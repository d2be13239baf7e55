#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tmnv {

// Paths above the platform layer are Windows-form text. These are pure text operations.

// A backslash or a slash: Windows takes both as separators.
constexpr bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// A drive letter: A to Z in either case.
constexpr bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Joins two parts as folder names: one backslash between them (a slash after a Linux path)
// unless the left part already ends with a backslash or a slash; an empty left part is left
// out.
std::string PathJoin(std::string_view left, std::string_view right);

// The root of a path with Windows rules, as a prefix of the input: "D:\x" -> "D:\",
// "D:" or "D:x" -> "D:", "\\srv\share\x" -> "\\srv\share", "\x" -> "\", a relative path -> "".
// None for an empty or blank path.
std::optional<std::string> PathRoot(std::string_view path);

// True for a path of the Linux form: it starts with one "/" (two would begin a share path).
bool IsLinuxPath(std::string_view path);

// True for a path that names a fixed place: a drive with a separator after the colon, a UNC
// path, or (the Linux form) a path that starts with "/".
bool IsFullyQualified(std::string_view path);

// The last component of a path (after the last backslash or slash).
std::string_view PathFileName(std::string_view path);

// The folder part of a path (before the last backslash or slash), or "" when there is none.
std::string_view PathDirectory(std::string_view path);

}  // namespace tmnv
