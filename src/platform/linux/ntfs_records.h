#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// File records of the NTFS master file table, as the Linux layer reads them where ntfs-3g does
// not tell what Windows would.
namespace tmnv::platform::linux_impl {

// The unsigned little-endian number of `width` bytes (at most 8) at `at`.
uint64_t LittleEndianAt(const uint8_t* at, size_t width);

// Applies the update sequence of a file record in place; false for a torn or foreign record.
bool ApplyFixups(std::vector<uint8_t>& record);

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

// Where the stream of a file on an NTFS mount keeps its data, read from the file's record in
// the volume's table. `device` and `record_number` are the file's st_dev and st_ino. kUnknown
// when the record cannot be read.
StreamResidence ResidenceOnNtfs3g(dev_t device, uint64_t record_number,
                                  std::string_view stream_name);

}  // namespace tmnv::platform::linux_impl
