#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tmnv {

// The enumerations of erasure records. They are 32-bit signed, numbered from 0 in declared
// order (the first member is the default), and appear in JSON by their member names exactly as
// declared here.

enum class RecordEnvironment : int32_t { Windows, QuillMode, Tarnlight, WindowsReset };
enum class RecordJobType : int32_t {
  DiskErase,
  PartitionErase,
  FreeSpaceErase,
  FileErase,
  Mixed,
  ResetForSale,
};
enum class RecordStatus : int32_t { Success, Warning, Error, Aborted };
enum class RecordClassification : int32_t { Normal, High, VeryHigh };
enum class NistMethod : int32_t { Clear, Purge, Destroy, Logical };
enum class RecordTechnique : int32_t { Overwrite, BlockErase, CryptographicErase };
enum class RecordPassPattern : int32_t { Random, Fixed };
enum class RecordOverrideReason : int32_t { SolidEraseForSsd };
enum class RecordTargetKind : int32_t { PhysicalDisk, Partition, FreeSpace };
enum class RecordMediaType : int32_t { HDD, SSD, Floppy, Unknown };
enum class RecordTargetResult : int32_t { Success, Failed, Aborted, Skipped };
enum class VerificationMethod : int32_t { CompletionStatus };
enum class VerificationResult : int32_t { Passed, Failed, NotPerformed };
enum class RecordDisposition : int32_t {
  InternalReuse,
  ExternalReuse,
  Recycling,
  Manufacturer,
  Other,
};

// The declared names of each record enumeration, in declared order, and the enumeration's own
// name (used in failure texts).
template <typename E>
struct RecordEnumInfo;

#define TMNV_RECORD_ENUM_INFO(E, ...)                                        \
  template <>                                                                \
  struct RecordEnumInfo<E> {                                                 \
    static constexpr std::string_view kTypeName = #E;                        \
    static constexpr std::array<std::string_view, std::size({__VA_ARGS__})> \
        kNames{__VA_ARGS__};                                                 \
  }

TMNV_RECORD_ENUM_INFO(RecordEnvironment, "Windows", "QuillMode", "Tarnlight", "WindowsReset");
TMNV_RECORD_ENUM_INFO(RecordJobType, "DiskErase", "PartitionErase", "FreeSpaceErase", "FileErase",
                      "Mixed", "ResetForSale");
TMNV_RECORD_ENUM_INFO(RecordStatus, "Success", "Warning", "Error", "Aborted");
TMNV_RECORD_ENUM_INFO(RecordClassification, "Normal", "High", "VeryHigh");
TMNV_RECORD_ENUM_INFO(NistMethod, "Clear", "Purge", "Destroy", "Logical");
TMNV_RECORD_ENUM_INFO(RecordTechnique, "Overwrite", "BlockErase", "CryptographicErase");
TMNV_RECORD_ENUM_INFO(RecordPassPattern, "Random", "Fixed");
TMNV_RECORD_ENUM_INFO(RecordOverrideReason, "SolidEraseForSsd");
TMNV_RECORD_ENUM_INFO(RecordTargetKind, "PhysicalDisk", "Partition", "FreeSpace");
TMNV_RECORD_ENUM_INFO(RecordMediaType, "HDD", "SSD", "Floppy", "Unknown");
TMNV_RECORD_ENUM_INFO(RecordTargetResult, "Success", "Failed", "Aborted", "Skipped");
TMNV_RECORD_ENUM_INFO(VerificationMethod, "CompletionStatus");
TMNV_RECORD_ENUM_INFO(VerificationResult, "Passed", "Failed", "NotPerformed");
TMNV_RECORD_ENUM_INFO(RecordDisposition, "InternalReuse", "ExternalReuse", "Recycling",
                      "Manufacturer", "Other");

#undef TMNV_RECORD_ENUM_INFO

template <typename E>
concept RecordEnum = requires { RecordEnumInfo<E>::kNames; };

// The declared name of a value; empty for a value that is not a declared member.
template <RecordEnum E>
constexpr std::string_view EnumName(E value) {
  const auto& names = RecordEnumInfo<E>::kNames;
  const auto index = static_cast<int32_t>(value);
  if (index < 0 || static_cast<size_t>(index) >= names.size()) return {};
  return names[static_cast<size_t>(index)];
}

// How a record text names an enumeration member: white space at both ends is removed, a text
// that is then a number (digits with an optional sign) is refused, and the rest is compared with
// the declared names without regard to case. Returns the member's index, or none.
std::optional<int32_t> MatchRecordEnumName(std::string_view text,
                                           const std::string_view* names, size_t count);

template <RecordEnum E>
std::optional<E> ParseRecordEnum(std::string_view text) {
  const auto& names = RecordEnumInfo<E>::kNames;
  auto index = MatchRecordEnumName(text, names.data(), names.size());
  if (!index) return std::nullopt;
  return static_cast<E>(*index);
}

}  // namespace tmnv
