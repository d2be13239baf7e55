/*
 * Hands overwritten clusters back to the storage and checks the conditions for it.
 * IsRecoveryEnvironment only tests whether a registry key exists, and EnsureDeleteNotification
 * switches NTFS delete notification on only when allowed. TrimFiles walks the list and calls
 * TrimFile for each file. TrimFile opens the file exclusively and cuts it into ranges of at most
 * kRangeBytes, each sent by Trim with an input from BuildInput. An answer meaning "no file-level
 * TRIM" stops the whole walk, while other handled failures are counted file by file.
 */
#include "reset_module/ssd_trim.h"

#include <algorithm>
#include <memory>

#include "base/failure.h"
#include "module_log/module_log.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/volumes.h"

namespace tmnv {
namespace {

constexpr char kFileSystemKey[] = R"(SYSTEM\CurrentControlSet\Control\FileSystem)";
constexpr char kDisableDeleteNotification[] = "DisableDeleteNotification";

// Writes the low `bytes` bytes of `value` at `at`, least significant first; 0x0102 with 4 bytes
// gives 02 01 00 00. `at + bytes` must not exceed 24.
void PutLittleEndian(std::array<uint8_t, 24>& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Answers of the storage that mean "no file-level TRIM here".
bool MeansUnsupported(uint32_t code) {
  // Only asked for Windows-error failures, so these are the storage's own answers.
  return code == win32::kInvalidFunction || code == win32::kNotSupported ||
         code == win32::kFileLevelTrimNotSupported;
}

}  // namespace

bool SsdTrim::IsRecoveryEnvironment() {
  // Only whether the key exists counts; it is closed at once and no value is read.
  return platform::Reg().OpenLocalMachineKey(R"(SYSTEM\CurrentControlSet\Control\MiniNT)",
                                             platform::kKeyRead) != nullptr;
}

bool SsdTrim::EnsureDeleteNotification(ModuleLog& log, bool may_change) {
  try {
    // Opened for writing only where the setting may be changed: in WinRE. The key closes on
    // every way out.
    const std::unique_ptr<platform::RegistryKey> key = platform::Reg().OpenLocalMachineKey(
        kFileSystemKey, may_change ? platform::kKeyReadWrite : platform::kKeyRead);
    // With no key, no value can disable delete notification, so it counts as on.
    if (key == nullptr) return true;
    const std::optional<uint32_t> disabled = key->GetDword(kDisableDeleteNotification);
    // A missing value, one of another type and 0 all leave delete notification on.
    if (!disabled || *disabled == 0) return true;
    if (!may_change) {
      log.Warning("NTFS delete notification (TRIM) is off");
      return false;
    }
    // Reached only with `may_change`, so the key was opened for writing.
    key->SetDword(kDisableDeleteNotification, 0);
    log.Info("NTFS delete notification (TRIM) turned on for this WinRE session");
    return true;
  } catch (...) {
    // Security, I/O and access-denied failures become false with a warning; any other failure
    // leaves.
    if (!CurrentFailureIs(FailureKind::kSecurity) && !CurrentFailureIs(FailureKind::kIo) &&
        !CurrentFailureIs(FailureKind::kAccessDenied)) {
      throw;
    }
    log.Warning(CurrentFailure(), "NTFS delete notification (TRIM) cannot be checked");
    return false;
  }
}

SsdTrim::Result SsdTrim::TrimFiles(const std::vector<std::string>& files, ModuleLog* log) {
  int64_t bytes = 0;
  int32_t failed = 0;
  std::optional<int32_t> last_error;
  for (const std::string& path : files) {
    try {
      bytes += TrimFile(path);
    } catch (const Failure& failure) {
      const bool windows_error = failure.Kind() == FailureKind::kWindowsError;
      // The walk ends here: `bytes` keeps only the files finished before, the ranges already
      // trimmed in this file are not counted, and the files after it are not tried.
      if (windows_error && MeansUnsupported(failure.Win32Code())) {
        if (log != nullptr) {
          log->Info("The storage does not take file-level TRIM (error {0}); deleting the fill "
                    "files trims",
                    {failure.Win32Code()});
        }
        return Result(bytes, true, failed, last_error);
      }
      if (!windows_error && !failure.Is(FailureKind::kIo) &&
          !failure.Is(FailureKind::kAccessDenied)) {
        throw;
      }
      // A file that fails after some ranges adds none of its bytes, because `bytes` only grows
      // when TrimFile returns.
      ++failed;
      last_error = static_cast<int32_t>(failure.Win32Code());
      if (log != nullptr) log->Warning(failure, "TRIM of {0} failed", {path});
    }
  }
  return Result(bytes, false, failed, last_error);
}

int64_t SsdTrim::TrimFile(const std::string& path) {
  // Shared with nobody: nothing else can change the file while its ranges are trimmed.
  const std::unique_ptr<platform::VolumeFile> file = platform::VolumeIo().OpenExclusive(path);
  const int64_t length = file->Length();
  int64_t offset = 0;
  // A 2.5 GiB file is sent as ranges of 1 GiB, 1 GiB and 0.5 GiB; an empty file makes no call and
  // returns 0.
  while (offset < length) {
    const int64_t range = std::min(length - offset, kRangeBytes);
    Trim(*file, offset, range);
    offset += range;
  }
  file->Close();
  return offset;
}

std::array<uint8_t, 24> SsdTrim::BuildInput(int64_t offset, int64_t length) {
  std::array<uint8_t, 24> input{};
  // Byte 0 holds the key, byte 4 the range count, byte 8 the offset and byte 16 the length; a 1
  // GiB length sets byte 19 to 0x40.
  PutLittleEndian(input, 0, 0, 4);  // key
  PutLittleEndian(input, 4, 1, 4);  // one range
  PutLittleEndian(input, 8, static_cast<uint64_t>(offset), 8);
  PutLittleEndian(input, 16, static_cast<uint64_t>(length), 8);
  return input;
}

void SsdTrim::Trim(platform::VolumeFile& file, int64_t offset, int64_t length) {
  const std::array<uint8_t, 24> input = BuildInput(offset, length);
  const uint32_t code = file.FileLevelTrim(input);
  // TrimFiles sorts this failure by its code with MeansUnsupported.
  if (code != 0) throw WindowsErrorFailure(code);
}

}  // namespace tmnv
