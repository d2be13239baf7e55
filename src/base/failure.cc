/*
 * Maps each failure kind to a default hresult and a name, builds Failure values, and turns the
 * exception being handled into a Failure. Parent folds the narrower path and argument kinds into
 * their family, so that Is answers for either the exact kind or that family. FailureFromWin32
 * picks a kind from a Win32 code, and Win32Code gets a code back from the kind, the stored code or
 * the hresult. CurrentFailure and CurrentFailureIs rethrow the exception in flight, so they may
 * only be called inside a catch handler.
 */
#include "base/failure.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace tmnv {
namespace {

// Only one level deep: the four path and file kinds fall under kIo, the two argument kinds under
// kArgument, and every other kind is its own parent.
FailureKind Parent(FailureKind kind) {
  switch (kind) {
    case FailureKind::kFileNotFound:
    case FailureKind::kDirectoryNotFound:
    case FailureKind::kDriveNotFound:
    case FailureKind::kPathTooLong:
      return FailureKind::kIo;
    case FailureKind::kArgumentMissing:
    case FailureKind::kArgumentOutOfRange:
      return FailureKind::kArgument;
    default:
      return kind;
  }
}

}  // namespace

// Used whenever a Failure is built without an hresult. Some kinds share a value (kBadJson and
// kOther, kDirectoryNotFound and kDriveNotFound), so an hresult alone cannot tell them apart. The
// final return covers a value outside the listed cases.
uint32_t DefaultHResult(FailureKind kind) {
  switch (kind) {
    case FailureKind::kIo: return 0x80131620u;
    case FailureKind::kFileNotFound: return 0x80070002u;
    case FailureKind::kDirectoryNotFound: return 0x80070003u;
    case FailureKind::kDriveNotFound: return 0x80070003u;
    case FailureKind::kPathTooLong: return 0x800700CEu;
    case FailureKind::kAccessDenied: return 0x80070005u;
    case FailureKind::kBadJson: return 0x80131500u;
    case FailureKind::kBadData: return 0x80131501u;
    case FailureKind::kCryptographic: return 0x80131430u;
    case FailureKind::kBadFormat: return 0x80131537u;
    case FailureKind::kInvalidOperation: return 0x80131509u;
    case FailureKind::kArgument: return 0x80070057u;
    case FailureKind::kArgumentMissing: return 0x80004003u;
    case FailureKind::kArgumentOutOfRange: return 0x80131502u;
    case FailureKind::kNotSupported: return 0x80131515u;
    case FailureKind::kSecurity: return 0x8013150Au;
    case FailureKind::kCancelled: return 0x8013153Bu;
    case FailureKind::kWindowsError: return 0x80004005u;
    case FailureKind::kOther: return 0x80131500u;
  }
  return 0x80004005u;
}

// A value outside the listed cases falls back to the same name as kOther.
std::string_view KindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::kIo: return "IOException";
    case FailureKind::kFileNotFound: return "FileNotFoundException";
    case FailureKind::kDirectoryNotFound: return "DirectoryNotFoundException";
    case FailureKind::kDriveNotFound: return "DriveNotFoundException";
    case FailureKind::kPathTooLong: return "PathTooLongException";
    case FailureKind::kAccessDenied: return "UnauthorizedAccessException";
    case FailureKind::kBadJson: return "JsonException";
    case FailureKind::kBadData: return "InvalidDataException";
    case FailureKind::kCryptographic: return "CryptographicException";
    case FailureKind::kBadFormat: return "FormatException";
    case FailureKind::kInvalidOperation: return "InvalidOperationException";
    case FailureKind::kArgument: return "ArgumentException";
    case FailureKind::kArgumentMissing: return "ArgumentNullException";
    case FailureKind::kArgumentOutOfRange: return "ArgumentOutOfRangeException";
    case FailureKind::kNotSupported: return "NotSupportedException";
    case FailureKind::kSecurity: return "SecurityException";
    case FailureKind::kCancelled: return "OperationCanceledException";
    case FailureKind::kWindowsError: return "Win32Exception";
    case FailureKind::kOther: return "Exception";
  }
  return "Exception";
}

// Delegates, so the hresult always comes from DefaultHResult for the given kind.
Failure::Failure(FailureKind kind, std::string message)
    : Failure(kind, std::move(message), DefaultHResult(kind)) {}

Failure::Failure(FailureKind kind, std::string message, uint32_t hresult)
    : kind_(kind), message_(std::move(message)), hresult_(hresult) {}

// Example: a kFileNotFound failure answers true for kFileNotFound and for kIo. A kIo failure
// answers false for kFileNotFound, because only the failure's own kind is lifted to its parent.
bool Failure::Is(FailureKind family) const {
  return kind_ == family || Parent(kind_) == family;
}

// The checks run in order. A Windows error returns its stored code. Access denied returns the
// fixed code whatever its hresult. Otherwise an hresult whose upper half is 0x8007 gives its low
// 16 bits: 0x800700CE gives 0xCE. Everything else gives 0.
uint32_t Failure::Win32Code() const {
  if (kind_ == FailureKind::kWindowsError) return windows_code_;
  if (kind_ == FailureKind::kAccessDenied) return win32::kAccessDenied;
  if ((hresult_ & 0xFFFF0000u) == 0x80070000u) return hresult_ & 0xFFFFu;
  return 0;
}

WindowsErrorFailure::WindowsErrorFailure(uint32_t code)
    : WindowsErrorFailure(code, Win32ErrorText(code)) {}

WindowsErrorFailure::WindowsErrorFailure(uint32_t code, std::string message)
    : Failure(FailureKind::kWindowsError, std::move(message), 0x80004005u) {
  windows_code_ = code;
}

// Five codes get specific kinds and every other code becomes kIo. The hresult comes from
// HResultFromWin32 rather than DefaultHResult, so it follows the code, not the kind.
Failure FailureFromWin32(uint32_t code, std::string message) {
  FailureKind kind = FailureKind::kIo;
  switch (code) {
    case win32::kFileNotFound: kind = FailureKind::kFileNotFound; break;
    case win32::kPathNotFound: kind = FailureKind::kDirectoryNotFound; break;
    case win32::kAccessDenied: kind = FailureKind::kAccessDenied; break;
    case win32::kFilenameExcedRange: kind = FailureKind::kPathTooLong; break;
    case win32::kInvalidDrive: kind = FailureKind::kDriveNotFound; break;
    default: break;
  }
  return Failure(kind, std::move(message), HResultFromWin32(code));
}

// Codes not listed give "Windows error " plus the code in decimal, for example "Windows error
// 1234".
std::string Win32ErrorText(uint32_t code) {
  switch (code) {
    case 0: return "The operation completed successfully.";
    case win32::kInvalidFunction: return "Incorrect function.";
    case win32::kFileNotFound: return "The system cannot find the file specified.";
    case win32::kPathNotFound: return "The system cannot find the path specified.";
    case win32::kTooManyOpenFiles: return "The system cannot open the file.";
    case win32::kAccessDenied: return "Access is denied.";
    case win32::kNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case win32::kInvalidDrive: return "The system cannot find the drive specified.";
    case win32::kWriteProtect: return "The media is write protected.";
    case win32::kNotReady: return "The device is not ready.";
    case win32::kGenFailure: return "A device attached to the system is not functioning.";
    case win32::kSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case win32::kLockViolation:
      return "The process cannot access the file because another process has locked a portion "
             "of the file.";
    case win32::kHandleDiskFull: return "The disk is full.";
    case win32::kNotSupported: return "The request is not supported.";
    case win32::kBadNetPath: return "The network path was not found.";
    case win32::kBadNetName: return "The network name cannot be found.";
    case win32::kFileExists: return "The file exists.";
    case win32::kCannotMake: return "The directory or file cannot be created.";
    case win32::kInvalidParameter: return "The parameter is incorrect.";
    case win32::kDiskFull: return "There is not enough space on the disk.";
    case win32::kInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case win32::kDirNotEmpty: return "The directory is not empty.";
    case win32::kAlreadyExists: return "Cannot create a file when that file already exists.";
    case win32::kFilenameExcedRange: return "The filename or extension is too long.";
    case win32::kFileTooLarge:
      return "The file size exceeds the limit allowed and cannot be saved.";
    case win32::kIoDevice:
      return "The request could not be performed because of an I/O device error.";
    case win32::kNoNetwork: return "The network is not present or not started.";
    case win32::kLogonFailure: return "The user name or password is incorrect.";
    case win32::kCantAccessFile: return "The file cannot be accessed by the system.";
    case win32::kNotAReparsePoint: return "The file or directory is not a reparse point.";
    default: return "Windows error " + std::to_string(code);
  }
}

// A bare throw with no exception being handled calls std::terminate, so this must run inside a
// catch block. WindowsErrorFailure is caught ahead of its base, and windows_code_ lives in
// Failure, so the returned copy keeps it.
Failure CurrentFailure() {
  try {
    throw;
  } catch (const WindowsErrorFailure& f) {
    return f;
  } catch (const Failure& f) {
    return f;
  } catch (const std::bad_alloc&) {
    // Out of memory gets its own hresult. Other standard exceptions keep their what() text under
    // kOther's default hresult.
    return Failure(FailureKind::kOther, "Out of memory", 0x8007000Eu);
  } catch (const std::exception& e) {
    return Failure(FailureKind::kOther, e.what());
  } catch (...) {
    return Failure(FailureKind::kOther, "Unknown failure");
  }
}

// The same rethrow rule applies. An exception that is not a Failure matches no family.
bool CurrentFailureIs(FailureKind family) {
  try {
    throw;
  } catch (const Failure& f) {
    return f.Is(family);
  } catch (...) {
    return false;
  }
}

}  // namespace tmnv
