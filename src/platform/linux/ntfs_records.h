#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The NTFS boot sector and the file records of the master file table, parsed from bytes read
// off the device, where ntfs-3g does not tell what Windows would. Every parser takes the bytes
// as they came and refuses what is not sane; none reads beyond what it was given.
namespace tmnv::platform::linux_impl {

// What the boot sector tells of a volume's layout.
struct NtfsGeometry {
  uint32_t bytes_per_sector = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t bytes_per_record = 0;
  int64_t total_sectors = 0;
  int64_t mft_lcn = 0;
  int64_t mft_mirror_lcn = 0;
  uint64_t serial = 0;
};

// The volume's geometry from its boot sector; none when the sector is no sane NTFS one.
std::optional<NtfsGeometry> ParseNtfsBootSector(std::span<const uint8_t, 512> sector);

// The unsigned little-endian number of `width` bytes (at most 8) at `at`.
uint64_t LittleEndianAt(const uint8_t* at, size_t width);

// What a look at one attribute of a file record decides.
enum class Walk { kNext, kFound, kMalformed };

// The offset of the first attribute of a file record for which `look(at, type, length)`
// answers kFound; none at the end of the attributes or at one that is malformed. Every
// attribute handed to `look` lies inside the record with its 16-byte common header.
template <typename Look>
std::optional<size_t> FindAttribute(const std::vector<uint8_t>& record, Look look) {
  constexpr uint32_t kEndOfAttributes = 0xFFFFFFFF;
  if (record.size() < 0x18) return std::nullopt;
  size_t at = LittleEndianAt(&record[0x14], 2);
  while (at + 16 <= record.size()) {
    const auto type = static_cast<uint32_t>(LittleEndianAt(&record[at], 4));
    if (type == kEndOfAttributes) break;
    const size_t length = LittleEndianAt(&record[at + 4], 4);
    if (length < 16 || length % 8 != 0 || at + length > record.size()) break;
    switch (look(at, type, length)) {
      case Walk::kFound:
        return at;
      case Walk::kMalformed:
        return std::nullopt;
      case Walk::kNext:
        break;
    }
    at += length;
  }
  return std::nullopt;
}

// Applies the update sequence of a file record in place; false for a torn or foreign record.
bool ApplyFixups(std::vector<uint8_t>& record);

// A file reference: the record number in its lower 48 bits, the record's sequence number above.
inline constexpr uint64_t kRecordNumberMask = (uint64_t{1} << 48) - 1;

// What the header of a file record says of the record (its fixups applied).
struct RecordHeader {
  uint16_t sequence = 0;  // counted up by NTFS whenever the record is freed
  bool in_use = false;
  // The file reference of the base record an extension record belongs to; 0 in a base record.
  uint64_t base_reference = 0;
  // The record's own number, which only NTFS 3.1 keeps (its update sequence starts at 0x30 or
  // later).
  std::optional<uint32_t> own_number;
};
// None for bytes too short to hold a header.
std::optional<RecordHeader> ReadRecordHeader(const std::vector<uint8_t>& record);

// Where a record keeps the data of one stream ("" the main stream, else the stream's name).
enum class StreamResidence {
  kUnknown,      // not in this record (an attribute list holds it), or the record is malformed
  kResident,     // inside the record: the stream has no cluster
  kNonResident,  // in clusters of its own
};
StreamResidence ResidenceInRecord(const std::vector<uint8_t>& record, std::u16string_view name);

// The creation time a file record's standard information holds (NTFS ticks); none when the
// record has no sane one.
std::optional<int64_t> CreationTimeInRecord(const std::vector<uint8_t>& record);

// True when a file name of the record starts with `prefix` (compared as UTF-16 code units of
// its bytes); false for a record without one or a malformed one.
bool NamedWith(const std::vector<uint8_t>& record, std::string_view prefix);

// True when a free record still holds a name or data of a file: an attribute other than the
// standard information (which holds times and flags only), or any byte after its attributes.
// A record too short or malformed to tell counts as holding it.
bool HoldsOldContent(const std::vector<uint8_t>& record);

// The initialised size of the unnamed $DATA attribute's first extent in a file record, or
// none when the record keeps it elsewhere (an attribute list) or is malformed.
std::optional<int64_t> InitializedDataSize(const std::vector<uint8_t>& record);

}  // namespace tmnv::platform::linux_impl
