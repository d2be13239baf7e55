#include "platform/linux/ntfs_records.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace tmnv::platform::linux_impl {
namespace {

// Update sequences protect every 512-byte stride of a file record, whatever the sector size.
constexpr size_t kFixupStride = 512;
constexpr uint32_t kStandardInformation = 0x10;
constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kDataAttribute = 0x80;
constexpr uint32_t kEndOfAttributes = 0xFFFFFFFF;

// Offsets in a file record's header.
constexpr size_t kUpdateSequenceOffset = 0x04;
constexpr size_t kRecordSequence = 0x10;
constexpr size_t kRecordFlags = 0x16;
constexpr size_t kBaseRecord = 0x20;
constexpr size_t kRecordNumber = 0x2C;
constexpr size_t kRecordHeaderBytes = 0x30;
constexpr uint16_t kRecordInUse = 0x1;

bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The sectors per cluster the boot sector's byte stands for; 0 for a byte no volume holds.
// Up to 0x80 the byte is the count itself; from 0xF4 on it is a negative power of two, 2^(256 -
// byte) sectors, for clusters beyond 64 KiB up to the 2 MiB Windows makes with 512-byte
// sectors. The bytes between stand for no cluster size a volume can have.
uint64_t SectorsPerCluster(uint8_t field) {
  if (field <= 0x80) return field;
  if (field >= 0xF4) return uint64_t{1} << (256 - field);
  return 0;
}

}  // namespace

uint64_t LittleEndianAt(const uint8_t* at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

bool ApplyFixups(std::vector<uint8_t>& record) {
  if (record.size() < kFixupStride || std::memcmp(record.data(), "FILE", 4) != 0) return false;
  const size_t offset = LittleEndianAt(&record[kUpdateSequenceOffset], 2);
  const size_t count = LittleEndianAt(&record[6], 2);
  if (count != record.size() / kFixupStride + 1 || offset + 2 * count > record.size()) {
    return false;
  }
  const uint8_t* sequence = &record[offset];
  for (size_t i = 1; i < count; ++i) {
    uint8_t* tail = &record[i * kFixupStride - 2];
    if (tail[0] != sequence[0] || tail[1] != sequence[1]) return false;
    tail[0] = sequence[2 * i];
    tail[1] = sequence[2 * i + 1];
  }
  return true;
}

std::optional<RecordHeader> ReadRecordHeader(const std::vector<uint8_t>& record) {
  if (record.size() < kRecordHeaderBytes) return std::nullopt;
  RecordHeader header;
  header.sequence = static_cast<uint16_t>(LittleEndianAt(&record[kRecordSequence], 2));
  header.in_use = (LittleEndianAt(&record[kRecordFlags], 2) & kRecordInUse) != 0;
  header.base_reference = LittleEndianAt(&record[kBaseRecord], 8);
  if (LittleEndianAt(&record[kUpdateSequenceOffset], 2) >= kRecordHeaderBytes) {
    header.own_number = static_cast<uint32_t>(LittleEndianAt(&record[kRecordNumber], 4));
  }
  return header;
}

StreamResidence ResidenceInRecord(const std::vector<uint8_t>& record, std::u16string_view name) {
  const std::optional<size_t> data = FindAttribute(record, [&](size_t at, uint32_t type,
                                                               size_t length) {
    if (type != kDataAttribute) return Walk::kNext;
    const size_t name_length = record[at + 9];
    const size_t name_offset = LittleEndianAt(&record[at + 10], 2);
    if (name_offset + 2 * name_length > length) return Walk::kMalformed;
    bool same = name_length == name.size();
    for (size_t i = 0; same && i < name_length; ++i) {
      same = static_cast<char16_t>(LittleEndianAt(&record[at + name_offset + 2 * i], 2)) == name[i];
    }
    return same ? Walk::kFound : Walk::kNext;
  });
  if (!data) return StreamResidence::kUnknown;
  return record[*data + 8] != 0 ? StreamResidence::kNonResident : StreamResidence::kResident;
}

std::optional<int64_t> CreationTimeInRecord(const std::vector<uint8_t>& record) {
  std::optional<size_t> value;
  FindAttribute(record, [&](size_t at, uint32_t type, size_t length) {
    if (type != kStandardInformation) return Walk::kNext;
    // Always kept inside the record: the value's length and offset follow the common header.
    if (record[at + 8] != 0 || length < 24) return Walk::kMalformed;
    const size_t value_length = LittleEndianAt(&record[at + 0x10], 4);
    const size_t value_offset = LittleEndianAt(&record[at + 0x14], 2);
    if (value_length < 8 || value_offset + value_length > length) return Walk::kMalformed;
    value = at + value_offset;
    return Walk::kFound;
  });
  if (!value) return std::nullopt;
  return static_cast<int64_t>(LittleEndianAt(&record[*value], 8));
}

bool NamedWith(const std::vector<uint8_t>& record, std::string_view prefix) {
  bool named = false;
  FindAttribute(record, [&](size_t at, uint32_t type, size_t length) {
    if (type != kFileName || record[at + 8] != 0) return Walk::kNext;
    // Kept inside the record: the value's length and offset follow the common header, and the
    // name's length and the name itself follow 0x40 bytes into the value.
    if (length < 0x18) return Walk::kMalformed;
    const size_t value_length = LittleEndianAt(&record[at + 0x10], 4);
    const size_t value_offset = LittleEndianAt(&record[at + 0x14], 2);
    if (value_length < 0x42 || value_offset + value_length > length) return Walk::kMalformed;
    const size_t value = at + value_offset;
    const size_t name_length = record[value + 0x40];
    if (0x42 + 2 * name_length > value_length) return Walk::kMalformed;
    named = name_length >= prefix.size();
    for (size_t i = 0; named && i < prefix.size(); ++i) {
      named =
          LittleEndianAt(&record[value + 0x42 + 2 * i], 2) == static_cast<unsigned char>(prefix[i]);
    }
    return named ? Walk::kFound : Walk::kNext;
  });
  return named;
}

bool HoldsOldContent(const std::vector<uint8_t>& record) {
  if (record.size() < 0x18) return true;
  bool holds = false;
  size_t end = 0;
  const std::optional<size_t> malformed_or_other =
      FindAttribute(record, [&](size_t at, uint32_t type, size_t length) {
        end = at + length;
        return type == kStandardInformation ? Walk::kNext : Walk::kFound;
      });
  if (malformed_or_other) return true;
  if (end == 0) end = LittleEndianAt(&record[0x14], 2);
  // The walk stopped at the end marker, or at an attribute it could not take as one.
  if (end + 4 > record.size() || LittleEndianAt(&record[end], 4) != kEndOfAttributes) return true;
  for (size_t i = end + 8; i < record.size() && !holds; ++i) holds = record[i] != 0;
  return holds;
}

std::optional<NtfsGeometry> ParseNtfsBootSector(std::span<const uint8_t, 512> sector) {
  if (std::memcmp(sector.data() + 3, "NTFS    ", 8) != 0) return std::nullopt;
  NtfsGeometry g;
  g.bytes_per_sector = static_cast<uint32_t>(LittleEndianAt(&sector[0x0B], 2));
  const uint64_t sectors_per_cluster = SectorsPerCluster(sector[0x0D]);
  // Clusters per file record: a positive count, or a negative power of two in bytes.
  const auto per_record = static_cast<int8_t>(sector[0x40]);
  g.total_sectors = static_cast<int64_t>(LittleEndianAt(&sector[0x28], 8));
  g.mft_lcn = static_cast<int64_t>(LittleEndianAt(&sector[0x30], 8));
  g.mft_mirror_lcn = static_cast<int64_t>(LittleEndianAt(&sector[0x38], 8));
  g.serial = LittleEndianAt(&sector[0x48], 8);
  if (g.bytes_per_sector < 256 || g.bytes_per_sector > 4096 || !IsPowerOfTwo(g.bytes_per_sector) ||
      !IsPowerOfTwo(sectors_per_cluster)) {
    return std::nullopt;
  }
  const uint64_t cluster = g.bytes_per_sector * sectors_per_cluster;
  const uint64_t record = per_record > 0 ? cluster * static_cast<uint64_t>(per_record)
                          : per_record < 0 && per_record > -32 ? uint64_t{1} << -per_record
                                                               : 0;
  if (cluster > (uint64_t{1} << 31) || record < kFixupStride || record > (1 << 20) ||
      record % kFixupStride != 0) {
    return std::nullopt;
  }
  // The volume's bytes fit a signed offset, and the table and its mirror lie on the volume, so
  // that no cluster number here leads a byte offset past either.
  const int64_t max_sectors = INT64_MAX / static_cast<int64_t>(g.bytes_per_sector);
  if (g.total_sectors <= 0 || g.total_sectors > max_sectors) return std::nullopt;
  const int64_t clusters = g.total_sectors / static_cast<int64_t>(sectors_per_cluster);
  const auto on_volume = [clusters](int64_t lcn) { return lcn > 0 && lcn < clusters; };
  if (!on_volume(g.mft_lcn) || !on_volume(g.mft_mirror_lcn)) return std::nullopt;
  g.bytes_per_cluster = static_cast<uint32_t>(cluster);
  g.bytes_per_record = static_cast<uint32_t>(record);
  return g;
}

std::optional<int64_t> InitializedDataSize(const std::vector<uint8_t>& record) {
  const std::optional<size_t> data =
      FindAttribute(record, [&](size_t at, uint32_t type, size_t length) {
        const bool first_unnamed_extent = type == kDataAttribute && record[at + 8] != 0 &&
                                          record[at + 9] == 0 && length >= 0x40 &&
                                          LittleEndianAt(&record[at + 0x10], 8) == 0;
        return first_unnamed_extent ? Walk::kFound : Walk::kNext;
      });
  if (!data) return std::nullopt;
  return static_cast<int64_t>(LittleEndianAt(&record[*data + 0x38], 8));
}

}  // namespace tmnv::platform::linux_impl
