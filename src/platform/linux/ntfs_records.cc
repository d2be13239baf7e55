#include "platform/linux/ntfs_records.h"

#include <cstring>
#include <optional>

#include "base/text.h"
#include "platform/linux/linux_parts.h"

namespace tmnv::platform::linux_impl {
namespace {

constexpr size_t kFixupStride = 512;
constexpr uint32_t kDataAttribute = 0x80;

}  // namespace

uint64_t LittleEndianAt(const uint8_t* at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

bool ApplyFixups(std::vector<uint8_t>& record) {
  if (record.size() < kFixupStride || std::memcmp(record.data(), "FILE", 4) != 0) return false;
  const size_t offset = LittleEndianAt(&record[4], 2);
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
  constexpr uint32_t kStandardInformation = 0x10;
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

StreamResidence ResidenceOnNtfs3g(dev_t device, uint64_t record_number,
                                  std::string_view stream_name) {
  const std::optional<std::vector<uint8_t>> record = NtfsFileRecord(device, record_number);
  if (!record) return StreamResidence::kUnknown;
  return ResidenceInRecord(*record, Utf8ToUtf16(stream_name));
}

}  // namespace tmnv::platform::linux_impl
