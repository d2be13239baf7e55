// The NTFS parsers of bytes read off the device: the boot sector (the input's first 512 bytes)
// and a file record (the whole input), as read and again with its update sequence applied.
// Each must refuse the bytes or answer within them: a geometry no later division or shift
// can trip over, attributes that lie inside the record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/ntfs_records.h"

namespace {

using namespace tmnv::platform::linux_impl;

// Zero is excluded explicitly because 0 & (0 - 1) is also 0. Example: 4096 & 4095 is 0, while 4095
// & 4094 is not.
bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// A refusal (no geometry) passes. Every geometry that is accepted must meet each bound below.
void CheckBootSector(std::span<const uint8_t, 512> sector) {
  const std::optional<NtfsGeometry> g = ParseNtfsBootSector(sector);
  if (!g) return;
  const std::string detail = "sector " + std::to_string(g->bytes_per_sector) + ", cluster " +
                             std::to_string(g->bytes_per_cluster) + ", record " +
                             std::to_string(g->bytes_per_record);
  FUZZ_CHECK(std::memcmp(sector.data() + 3, "NTFS    ", 8) == 0, detail);
  FUZZ_CHECK(IsPowerOfTwo(g->bytes_per_sector) && g->bytes_per_sector >= 256 &&
                 g->bytes_per_sector <= 4096,
             detail);
  FUZZ_CHECK(IsPowerOfTwo(g->bytes_per_cluster) && g->bytes_per_cluster >= g->bytes_per_sector,
             detail);
  FUZZ_CHECK(g->bytes_per_record >= 512 && g->bytes_per_record <= (1u << 20) &&
                 g->bytes_per_record % 512 == 0,
             detail);
  FUZZ_CHECK(g->mft_lcn > 0 && g->total_sectors > 0, detail);
  // The earlier checks make the divisor a power of two of at least 1, for example 4096 / 512 = 8,
  // so neither division can be by zero.
  const int64_t clusters = g->total_sectors / (g->bytes_per_cluster / g->bytes_per_sector);
  // The product of total sectors and sector size is bounded by dividing, so the check itself
  // cannot overflow.
  FUZZ_CHECK(g->mft_lcn < clusters && g->mft_mirror_lcn > 0 && g->mft_mirror_lcn < clusters &&
                 g->total_sectors <= INT64_MAX / g->bytes_per_sector,
             detail);
}

void CheckRecord(const std::vector<uint8_t>& record) {
  const std::optional<size_t> found =
      FindAttribute(record, [&](size_t at, uint32_t, size_t length) {
        // This aborts before the next line reads record[at + 8], so that read stays inside the
        // record. The walk stops at the first attribute whose byte 8 is nonzero.
        FUZZ_CHECK(length >= 16 && at + length <= record.size(),
                   "attribute at " + std::to_string(at) + " of " + std::to_string(length) +
                       " bytes in a record of " + std::to_string(record.size()));
        return record[at + 8] != 0 ? Walk::kFound : Walk::kNext;
      });
  FUZZ_CHECK(!found || *found + 16 <= record.size(), "an attribute found beyond the record");
  // Both the unnamed stream and a stream named "s1" are looked up. Each answer must be one of the
  // three known values.
  for (const std::u16string& name : {std::u16string(), std::u16string(u"s1")}) {
    const StreamResidence residence = ResidenceInRecord(record, name);
    FUZZ_CHECK(residence == StreamResidence::kUnknown || residence == StreamResidence::kResident ||
                   residence == StreamResidence::kNonResident,
               "no residence");
  }
  // These results are not checked; only a crash or a sanitizer report inside them counts.
  CreationTimeInRecord(record);
  InitializedDataSize(record);
  NamedWith(record, "fill-");
  HoldsOldContent(record);
  ReadRecordHeader(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The boot sector is checked only when the input holds a full 512-byte sector.
  if (size >= 512) CheckBootSector(std::span<const uint8_t, 512>(data, 512));
  const std::vector<uint8_t> as_read(data, data + size);
  CheckRecord(as_read);
  // The fixups are applied to a copy, so the unfixed record has already been checked as read.
  std::vector<uint8_t> fixed = as_read;
  if (ApplyFixups(fixed)) {
    // Successful fixups may change bytes but never the length, and the result must begin with
    // "FILE".
    FUZZ_CHECK(fixed.size() == size && std::memcmp(fixed.data(), "FILE", 4) == 0,
               "fixups changed the record's size or kind");
    CheckRecord(fixed);
  }
  return 0;
}
