#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/ntfs_records.h"

namespace tmnv::platform::linux_impl {
namespace {

void Put(std::vector<uint8_t>& record, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) record[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A 1 KiB file record as NTFS writes it: update sequence 0x0001 at the end of both sectors,
// the original bytes in the array. Its attributes: standard information, the main stream
// inside the record, and the named stream "s1" in clusters of its own.
std::vector<uint8_t> Record() {
  std::vector<uint8_t> record(1024, 0);
  std::memcpy(record.data(), "FILE", 4);
  Put(record, 0x04, 0x30, 2);  // update sequence array offset
  Put(record, 0x06, 3, 2);     // its count: the number and one entry per sector
  Put(record, 0x14, 0x38, 2);  // first attribute
  Put(record, 0x16, 1, 2);     // in use
  Put(record, 0x1C, 1024, 4);
  Put(record, 0x30, 0x0001, 2);
  Put(record, 0x32, 0xBBAA, 2);
  Put(record, 0x34, 0xDDCC, 2);
  size_t at = 0x38;
  auto attribute = [&](uint32_t type, uint32_t length, bool non_resident, std::u16string name) {
    Put(record, at, type, 4);
    Put(record, at + 4, length, 4);
    record[at + 8] = non_resident ? 1 : 0;
    record[at + 9] = static_cast<uint8_t>(name.size());
    const size_t name_at = non_resident ? 0x40 : 0x18;
    Put(record, at + 10, name_at, 2);
    for (size_t i = 0; i < name.size(); ++i) Put(record, at + name_at + 2 * i, name[i], 2);
    at += length;
  };
  attribute(0x10, 0x60, false, u"");
  attribute(0x80, 0x28, false, u"");
  attribute(0x80, 0x48, true, u"s1");
  Put(record, at, 0xFFFFFFFF, 4);
  Put(record, 510, 0x0001, 2);
  Put(record, 1022, 0x0001, 2);
  return record;
}

struct ResidenceCase {
  const char* name;
  std::u16string stream;
  StreamResidence expected;
};

class RecordResidence : public ::testing::TestWithParam<ResidenceCase> {};

TEST_P(RecordResidence, OfTheNamedDataAttribute) {
  std::vector<uint8_t> record = Record();
  ASSERT_TRUE(ApplyFixups(record));
  // The sector ends hold their own bytes again.
  EXPECT_EQ(record[510], 0xAA);
  EXPECT_EQ(record[1023], 0xDD);
  EXPECT_EQ(ResidenceInRecord(record, GetParam().stream), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordResidence,
    ::testing::Values(ResidenceCase{"MainStream", u"", StreamResidence::kResident},
                      ResidenceCase{"NamedStream", u"s1", StreamResidence::kNonResident},
                      // Stream names are compared exactly, as NTFS keeps them.
                      ResidenceCase{"OtherCase", u"S1", StreamResidence::kUnknown},
                      ResidenceCase{"NotInTheRecord", u"s2", StreamResidence::kUnknown}),
    [](const auto& info) { return std::string(info.param.name); });

// A torn record (a sector end without the update sequence number) and a foreign one are
// refused; an attribute whose length leads nowhere ends the walk with no answer.
TEST(FileRecords, MalformedRecordsGiveNoAnswer) {
  std::vector<uint8_t> torn = Record();
  Put(torn, 1022, 0x0002, 2);
  EXPECT_FALSE(ApplyFixups(torn));
  std::vector<uint8_t> foreign = Record();
  std::memcpy(foreign.data(), "BAAD", 4);
  EXPECT_FALSE(ApplyFixups(foreign));
  std::vector<uint8_t> broken = Record();
  ASSERT_TRUE(ApplyFixups(broken));
  Put(broken, 0x38 + 4, 0, 4);
  EXPECT_EQ(ResidenceInRecord(broken, u""), StreamResidence::kUnknown);
  Put(broken, 0x38 + 4, 0x10000, 4);
  EXPECT_EQ(ResidenceInRecord(broken, u""), StreamResidence::kUnknown);
}

// The record above, fixed up, with a file name after its attributes: `name_length` is the
// count the attribute claims, which a sane one has equal to the name's.
std::vector<uint8_t> RecordNamed(std::u16string name, size_t name_length) {
  std::vector<uint8_t> record = Record();
  EXPECT_TRUE(ApplyFixups(record));
  const size_t at = 0x38 + 0x60 + 0x28 + 0x48;
  const size_t value_length = 0x42 + 2 * name.size();
  const size_t length = (0x18 + value_length + 7) / 8 * 8;
  Put(record, at, 0x30, 4);
  Put(record, at + 4, length, 4);
  Put(record, at + 0x10, value_length, 4);
  Put(record, at + 0x14, 0x18, 2);
  record[at + 0x18 + 0x40] = static_cast<uint8_t>(name_length);
  for (size_t i = 0; i < name.size(); ++i) Put(record, at + 0x18 + 0x42 + 2 * i, name[i], 2);
  Put(record, at + length, 0xFFFFFFFF, 4);
  return record;
}

struct NameCase {
  const char* name;
  std::vector<uint8_t> record;
  bool named;
};

class RecordName : public ::testing::TestWithParam<NameCase> {};

TEST_P(RecordName, StartsWithThePrefixOnlyWithinTheAttribute) {
  EXPECT_EQ(NamedWith(GetParam().record, "fill-"), GetParam().named);
}

// A file name attribute of its common header alone, as the record's last bytes: its value's
// offset would lie beyond the record.
std::vector<uint8_t> HeaderOnlyFileNameAtTheEnd() {
  std::vector<uint8_t> record(1024, 0);
  Put(record, 0x14, 1024 - 16, 2);
  Put(record, 1024 - 16, 0x30, 4);
  Put(record, 1024 - 12, 16, 4);
  return record;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordName,
    ::testing::Values(NameCase{"Prefixed", RecordNamed(u"fill-7", 6), true},
                      NameCase{"OtherName", RecordNamed(u"film-7", 6), false},
                      NameCase{"ShorterThanThePrefix", RecordNamed(u"fill", 4), false},
                      NameCase{"LengthBeyondTheValue", RecordNamed(u"fill-7", 60), false},
                      NameCase{"NoFileName", Record(), false},
                      NameCase{"HeaderOnlyAttribute", HeaderOnlyFileNameAtTheEnd(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A free record keeps nothing of a file only when it holds the standard information alone
// and zeros after its end marker; whatever cannot be read as a record may hold anything.
TEST(FileRecords, OldContentIsAnythingButStandardInformation) {
  std::vector<uint8_t> bare = Record();
  ASSERT_TRUE(ApplyFixups(bare));
  Put(bare, 0x38 + 0x60, 0xFFFFFFFF, 4);
  std::fill(bare.begin() + 0x38 + 0x60 + 8, bare.end(), 0);
  EXPECT_FALSE(HoldsOldContent(bare));
  std::vector<uint8_t> trailing = bare;
  trailing[1000] = 1;
  EXPECT_TRUE(HoldsOldContent(trailing));
  EXPECT_TRUE(HoldsOldContent(RecordNamed(u"fill-7", 6)));
  EXPECT_TRUE(HoldsOldContent(std::vector<uint8_t>(0x10, 0)));
}

// The header of a record: a base record in use, an extension record naming its base (the
// sequence in the reference's upper bits) and freed, and the record's own number, which only a
// record whose update sequence starts at 0x30 or later holds.
TEST(FileRecords, HeaderTellsUseBaseAndOwnNumber) {
  std::vector<uint8_t> base = Record();
  Put(base, 0x10, 7, 2);
  Put(base, 0x2C, 70, 4);
  const std::optional<RecordHeader> in_use = ReadRecordHeader(base);
  ASSERT_TRUE(in_use);
  EXPECT_EQ(in_use->sequence, 7u);
  EXPECT_TRUE(in_use->in_use);
  EXPECT_EQ(in_use->base_reference, 0u);
  EXPECT_EQ(in_use->own_number, 70u);

  std::vector<uint8_t> extension = base;
  Put(extension, 0x16, 0, 2);
  Put(extension, 0x20, (uint64_t{3} << 48) | 65, 8);
  Put(extension, 0x04, 0x2A, 2);  // NTFS 3.0: the update sequence where the number would be
  const std::optional<RecordHeader> freed = ReadRecordHeader(extension);
  ASSERT_TRUE(freed);
  EXPECT_FALSE(freed->in_use);
  EXPECT_EQ(freed->base_reference & kRecordNumberMask, 65u);
  EXPECT_EQ(freed->own_number, std::nullopt);

  EXPECT_EQ(ReadRecordHeader(std::vector<uint8_t>(0x2F, 0)), std::nullopt);
}

// A boot sector as mkntfs writes it for 64 GiB, 512-byte sectors, 1 KiB file records, with the
// sectors-per-cluster byte given.
std::array<uint8_t, 512> BootSector(uint8_t sectors_per_cluster) {
  std::array<uint8_t, 512> sector{};
  std::memcpy(&sector[3], "NTFS    ", 8);
  sector[0x0B] = 0x00;  // 512 bytes per sector
  sector[0x0C] = 0x02;
  sector[0x0D] = sectors_per_cluster;
  for (size_t i = 0; i < 8; ++i) {
    sector[0x28 + i] = static_cast<uint8_t>(uint64_t{134217727} >> (8 * i));  // total sectors
    sector[0x30 + i] = static_cast<uint8_t>(uint64_t{4} >> (8 * i));          // table's cluster
    sector[0x38 + i] = static_cast<uint8_t>(uint64_t{8191} >> (8 * i));       // its mirror's
    sector[0x48 + i] = static_cast<uint8_t>(uint64_t{0x1122334455667788} >> (8 * i));
  }
  sector[0x40] = 0xF6;  // a file record is 2^10 bytes
  return sector;
}

// Every value of the sectors-per-cluster byte: a power of two up to 128 is the count itself,
// 0xF4 and above are 2^(256 - value) sectors (up to 2 MiB clusters); every other value is no
// NTFS volume, never a cluster of some size.
class BootSectorClusters : public ::testing::TestWithParam<int> {};

TEST_P(BootSectorClusters, OnlyCountsNtfsUsesAreAccepted) {
  const auto field = static_cast<uint8_t>(GetParam());
  const std::optional<NtfsGeometry> geometry = ParseNtfsBootSector(BootSector(field));
  uint64_t expected_sectors = 0;
  if (field >= 1 && field <= 0x80 && (field & (field - 1)) == 0) expected_sectors = field;
  if (field >= 0xF4) expected_sectors = uint64_t{1} << (256 - field);
  if (expected_sectors == 0) {
    EXPECT_FALSE(geometry.has_value());
    return;
  }
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->bytes_per_sector, 512u);
  EXPECT_EQ(geometry->bytes_per_cluster, 512 * expected_sectors);
  EXPECT_EQ(geometry->bytes_per_record, 1024u);
  EXPECT_EQ(geometry->total_sectors, 134217727);
  EXPECT_EQ(geometry->mft_lcn, 4);
  EXPECT_EQ(geometry->mft_mirror_lcn, 8191);
  EXPECT_EQ(geometry->serial, 0x1122334455667788u);
}

INSTANTIATE_TEST_SUITE_P(EveryValue, BootSectorClusters, ::testing::Range(0, 256),
                         [](const auto& info) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Sectors0x%02X", info.param);
                           return std::string(name);
                         });

// A sector of another file system is no NTFS one, whatever its numbers.
TEST(BootSector, WithoutTheNtfsNameIsRefused) {
  std::array<uint8_t, 512> sector = BootSector(8);
  std::memcpy(&sector[3], "EXFAT   ", 8);
  EXPECT_FALSE(ParseNtfsBootSector(sector).has_value());
}

struct LayoutCase {
  const char* name;
  size_t field;  // offset of the 8-byte number set
  uint64_t value;
  bool accepted;
};

class BootSectorLayout : public ::testing::TestWithParam<LayoutCase> {};

// With 4 KiB clusters the volume has 16777215 of them: the table and its mirror start on one,
// and the volume's bytes fit a signed offset.
TEST_P(BootSectorLayout, TableAndMirrorLieOnTheVolume) {
  std::array<uint8_t, 512> sector = BootSector(8);
  for (size_t i = 0; i < 8; ++i) {
    sector[GetParam().field + i] = static_cast<uint8_t>(GetParam().value >> (8 * i));
  }
  EXPECT_EQ(ParseNtfsBootSector(sector).has_value(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootSectorLayout,
    ::testing::Values(LayoutCase{"TableOnTheLastCluster", 0x30, 16777214, true},
                      LayoutCase{"TableOneBeyond", 0x30, 16777215, false},
                      LayoutCase{"TableFarBeyond", 0x30, uint64_t{1} << 62, false},
                      LayoutCase{"TableNegative", 0x30, ~uint64_t{0}, false},
                      LayoutCase{"TableOnTheBootSector", 0x30, 0, false},
                      LayoutCase{"MirrorOnTheLastCluster", 0x38, 16777214, true},
                      LayoutCase{"MirrorOneBeyond", 0x38, 16777215, false},
                      LayoutCase{"MirrorNegative", 0x38, uint64_t{1} << 63, false},
                      LayoutCase{"MirrorOnTheBootSector", 0x38, 0, false},
                      LayoutCase{"BytesOverflowAnOffset", 0x28, uint64_t{1} << 55, false},
                      LayoutCase{"NoSectors", 0x28, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::platform::linux_impl
