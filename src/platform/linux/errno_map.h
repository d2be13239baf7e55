#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"

// The one table from Linux error numbers to the Windows error codes Windows would give for the
// same condition, and the failure the Linux layer raises for them. Every Linux implementation
// of a platform area raises its operating-system failures through here, so the codes the core
// reads (112 disk full, 32 in use, 5 access denied, ...) mean the same on both systems.
namespace tmnv::platform::linux_impl {

// The Windows code for an errno: ENOENT 2, ENOTDIR 3, EACCES/EPERM/EISDIR 5, ENOSPC/EDQUOT 112,
// EBUSY/ETXTBSY 32, EEXIST 80, ENOTEMPTY 145, EROFS 19, EIO 1117, ENAMETOOLONG 206, EFBIG 223,
// EOPNOTSUPP 50, EINVAL 87, ENXIO/ENODEV 21, ENOMEM 8, EMFILE/ENFILE 4, ELOOP 1920, else 31.
uint32_t Win32CodeForErrno(int err);

// As above, with ENOENT refined as Windows reports it: 3 (path not found) when the folder that
// should hold `linux_path` is missing, else 2.
uint32_t Win32CodeForErrno(int err, std::string_view linux_path);

// The failure for an errno (FailureFromWin32 of its code): the message is the Windows text of
// the code followed by "(<operation>, <path>)". `path` is the path as the caller named it (for
// the message); `linux_path` is the path the call used (for the ENOENT refinement; when empty,
// `path` is used if it is a Linux path).
Failure FailureFromErrno(int err, std::string_view operation, std::string_view path,
                         std::string_view linux_path = {});

// Raises FailureFromErrno.
[[noreturn]] void ThrowLastError(int err, std::string_view operation, std::string_view path,
                                 std::string_view linux_path = {});

}  // namespace tmnv::platform::linux_impl
