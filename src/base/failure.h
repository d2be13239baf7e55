#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tmnv {

// The kinds of failure the system raises. A narrower kind belongs to the family of its
// parent: a missing file is an input/output failure, a missing argument an argument failure.
enum class FailureKind {
  kIo,
  kFileNotFound,       // parent kIo
  kDirectoryNotFound,  // parent kIo
  kDriveNotFound,      // parent kIo
  kPathTooLong,        // parent kIo
  kAccessDenied,
  kBadJson,
  kBadData,
  kCryptographic,
  kBadFormat,
  kInvalidOperation,
  kArgument,
  kArgumentMissing,     // parent kArgument
  kArgumentOutOfRange,  // parent kArgument
  kNotSupported,
  kSecurity,
  kCancelled,
  kWindowsError,
  kOther,  // anything that is not one of the system's own failures (bad_alloc, ...)
};

// Windows error codes the system looks at by number.
namespace win32 {
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidDrive = 15;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kNotReady = 21;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kHandleDiskFull = 39;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kBadNetPath = 53;
inline constexpr uint32_t kBadNetName = 67;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kCannotMake = 82;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kFileTooLarge = 223;
inline constexpr uint32_t kDeletePending = 303;
inline constexpr uint32_t kFileLevelTrimNotSupported = 326;
inline constexpr uint32_t kIoDevice = 1117;
inline constexpr uint32_t kNoNetwork = 1222;
inline constexpr uint32_t kLogonFailure = 1326;
inline constexpr uint32_t kNotAReparsePoint = 4390;
inline constexpr uint32_t kCantAccessFile = 1920;
}  // namespace win32

// The HRESULT a kind carries when no Windows error code is behind it.
uint32_t DefaultHResult(FailureKind kind);

// The short name of a kind, as the failure suffix of a log line shows it.
std::string_view KindName(FailureKind kind);

// The HRESULT of a Windows error code: 0x8007 in the upper half, the code in the lower half.
constexpr uint32_t HResultFromWin32(uint32_t code) { return 0x80070000u | (code & 0xFFFFu); }

// Every failure the system raises. `Kind()` is the exact kind; `Is()` answers "of any kind of
// this family". Messages about outside input give a position, never the input's text.
class Failure : public std::exception {
 public:
  Failure(FailureKind kind, std::string message);
  Failure(FailureKind kind, std::string message, uint32_t hresult);

  FailureKind Kind() const { return kind_; }
  bool Is(FailureKind family) const;
  const std::string& Message() const { return message_; }
  uint32_t HResult() const { return hresult_; }
  std::string_view KindName() const { return tmnv::KindName(kind_); }
  const char* what() const noexcept override { return message_.c_str(); }

  // The Windows error code a failure carries, first rule that applies: the code of a
  // Windows-error failure, 5 for access denied (whatever its HRESULT), the lower half of a
  // 0x8007xxxx HRESULT, else none (0). Progress events and every classification by code read
  // this one answer.
  uint32_t Win32Code() const;

 private:
  FailureKind kind_;
  std::string message_;
  uint32_t hresult_;

 protected:
  // The code of a Windows-error failure; kept in the base so that a copy made by
  // `CurrentFailure()` still knows it.
  uint32_t windows_code_ = 0;
};

// A Windows call failed: the code is a member of its own, the HRESULT is 0x80004005 and the
// message is the operating system's text for the code.
class WindowsErrorFailure : public Failure {
 public:
  explicit WindowsErrorFailure(uint32_t code);
  WindowsErrorFailure(uint32_t code, std::string message);
  uint32_t Code() const { return windows_code_; }
};

// The failure raised for a Windows error code by the file and volume calls, as Windows' own
// libraries raise it: 2 a missing file, 3 a missing folder, 5 access denied, 206 a too-long
// path, 15 a missing drive, everything else an input/output failure with 0x8007xxxx.
Failure FailureFromWin32(uint32_t code, std::string message);

// The operating system's text for a Windows error code (a fixed table of the codes the system
// meets, "Windows error N" for any other).
std::string Win32ErrorText(uint32_t code);

// Turns the exception in flight into a failure that can be logged. Call only inside a catch.
Failure CurrentFailure();

// True when the exception in flight is a failure of the given family. Call only inside a catch.
bool CurrentFailureIs(FailureKind family);

}  // namespace tmnv
