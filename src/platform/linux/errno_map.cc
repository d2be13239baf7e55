#include "platform/linux/errno_map.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/linux/path_map.h"

namespace tmnv::platform::linux_impl {

uint32_t Win32CodeForErrno(int err) {
  switch (err) {
    case ENOENT:
      return win32::kFileNotFound;
    case ENOTDIR:
      return win32::kPathNotFound;
    case EACCES:
    case EPERM:
    // Windows refuses a folder opened as a file with access denied.
    case EISDIR:
      return win32::kAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return win32::kDiskFull;
    case EBUSY:
    case ETXTBSY:
      return win32::kSharingViolation;
    case EEXIST:
      return win32::kFileExists;
    case ENOTEMPTY:
      return win32::kDirNotEmpty;
    // A read-only mount is write protection, not a refusal: it must show as a failure.
    case EROFS:
      return win32::kWriteProtect;
    case EIO:
      return win32::kIoDevice;
    case ENAMETOOLONG:
      return win32::kFilenameExcedRange;
    case EFBIG:
      return 223;  // ERROR_FILE_TOO_LARGE
    case EOPNOTSUPP:
      return win32::kNotSupported;  // ENOTSUP is the same number on Linux
    case EINVAL:
      return win32::kInvalidParameter;
    case ENXIO:
    case ENODEV:
      return win32::kNotReady;
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EMFILE:
    case ENFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    // A link met where none may be followed: what Windows gives for a reparse point it
    // cannot follow.
    case ELOOP:
      return win32::kCantAccessFile;
    default:
      return win32::kGenFailure;
  }
}

uint32_t Win32CodeForErrno(int err, std::string_view linux_path) {
  if (err != ENOENT || linux_path.empty()) return Win32CodeForErrno(err);
  std::string parent(linux_path);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return win32::kFileNotFound;
  parent.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return win32::kPathNotFound;
  return win32::kFileNotFound;
}

Failure FailureFromErrno(int err, std::string_view operation, std::string_view path,
                         std::string_view linux_path) {
  if (linux_path.empty() && !path.empty() && path[0] == '/') linux_path = path;
  const uint32_t code = Win32CodeForErrno(err, linux_path);
  std::string message = Win32ErrorText(code);
  message += " (";
  message += operation;
  if (!path.empty()) {
    message += ", ";
    message += path;
  }
  message += ")";
  // A drive whose folder is missing (a typing error in TMNV_DRIVES) shows as a missing file;
  // the message says where the cause is.
  if (err == ENOENT || err == ENOTDIR)
    message = WithHint(std::move(message), DriveFolderHint(path));
  return FailureFromWin32(code, std::move(message));
}

void ThrowLastError(int err, std::string_view operation, std::string_view path,
                    std::string_view linux_path) {
  throw FailureFromErrno(err, operation, path, linux_path);
}

}  // namespace tmnv::platform::linux_impl
