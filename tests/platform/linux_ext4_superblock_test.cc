/*
 * Checks the parser that turns raw superblock bytes into ext4's default count of held-back
 * clusters. Each case fills a Super and builds a buffer from it with Bytes, writing the few fields
 * the parser reads little-endian at their superblock offsets. The buffer may then be cut short,
 * and the test compares ParseExt4DefaultReserve's answer with the expected one, where std::nullopt
 * means the bytes must be rejected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/linux/ext4_superblock.h"

namespace tmnv::platform::linux_impl {
namespace {

constexpr uint32_t kExtents = 0x40;  // incompatible features
constexpr uint32_t k64Bit = 0x80;
constexpr uint32_t kBigalloc = 0x200;  // read-only compatible features

// The fields of a superblock that the reader looks at; the rest stays zero.
struct Super {
  // Upper 32 bits of the block count, counted only when incompat holds k64Bit:
  // HighWordOnlyWith64Bit ignores it and gets 2 % of 10000, which is 200.
  uint32_t blocks = 0;
  uint32_t blocks_high = 0;
  // The block size is 1024 << log_block, so 2 means 4 KiB.
  uint32_t log_block = 0;
  uint32_t log_cluster = 0;
  // Defaults to kExtents, so a case is accepted unless it clears this, as WithoutExtents does and
  // gets 0.
  uint32_t incompat = kExtents;
  uint32_t ro_compat = 0;
  uint16_t magic = 0xEF53;
  // A value below 1024 truncates the buffer after the fields are placed, so the read just ends
  // early.
  size_t size = 1024;  // the bytes read
};

// Stores value low byte first, and at + 3 must lie inside bytes.
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Fields go into the full 1024 bytes before the resize, so a short size never drops a write.
std::vector<uint8_t> Bytes(const Super& s) {
  std::vector<uint8_t> bytes(1024);
  Put32(bytes, 0x04, s.blocks);
  Put32(bytes, 0x18, s.log_block);
  Put32(bytes, 0x1C, s.log_cluster);
  bytes[0x38] = static_cast<uint8_t>(s.magic);
  bytes[0x39] = static_cast<uint8_t>(s.magic >> 8);
  Put32(bytes, 0x60, s.incompat);
  Put32(bytes, 0x64, s.ro_compat);
  Put32(bytes, 0x150, s.blocks_high);
  bytes.resize(s.size);
  return bytes;
}

struct SuperCase {
  const char* name;
  Super super;
  // For SmallVolume, 65536 one-block clusters at 2 % give 1310.72, truncated to 1310.
  std::optional<uint64_t> reserve;
};

// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const SuperCase& c, std::ostream* out) { *out << c.name; }

class Ext4Superblock : public ::testing::TestWithParam<SuperCase> {};

// ext4's default for the clusters it holds back, from bytes read off a device: a value only
// for a superblock the kernel would mount, 2 % of the clusters, at most 4,096.
TEST_P(Ext4Superblock, GivesTheDefaultOfTheHeldBackClustersOrNone) {
  const std::vector<uint8_t> bytes = Bytes(GetParam().super);
  EXPECT_EQ(ParseExt4DefaultReserve(bytes), GetParam().reserve);
}

// For Bigalloc, 16 blocks to the cluster turn 1,000,000 blocks into 62,500 clusters, and 2 % of
// that is 1250. For HighWordWith64Bit, the count passes 2^32, so the 4096 cap applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ext4Superblock,
    ::testing::Values(
        // 64 MiB as mkfs.ext4 makes it: 1 KiB blocks.
        SuperCase{"SmallVolume", {.blocks = 65536}, 1310},
        SuperCase{"AtMost4096", {.blocks = 10'000'000, .log_block = 2, .log_cluster = 2}, 4096},
        SuperCase{"WithoutExtents", {.blocks = 65536, .incompat = 0}, 0},
        SuperCase{"HighWordOnlyWith64Bit", {.blocks = 10000, .blocks_high = 1}, 200},
        SuperCase{"HighWordWith64Bit",
                  {.blocks = 10000, .blocks_high = 1, .incompat = kExtents | k64Bit},
                  4096},
        // 16 blocks of 4 KiB to the cluster.
        SuperCase{"Bigalloc",
                  {.blocks = 1'000'000, .log_block = 2, .log_cluster = 6, .ro_compat = kBigalloc},
                  1250},
        SuperCase{"BigallocClusterOfOneBlock",
                  {.blocks = 65536, .log_block = 2, .log_cluster = 2, .ro_compat = kBigalloc},
                  1310},
        SuperCase{"BigallocClusterSmallerThanItsBlock",
                  {.blocks = 65536, .log_block = 2, .log_cluster = 1, .ro_compat = kBigalloc},
                  std::nullopt},
        SuperCase{"BigallocClusterAbove1GiB",
                  {.blocks = 65536, .log_block = 2, .log_cluster = 21, .ro_compat = kBigalloc},
                  std::nullopt},
        SuperCase{"BigallocShiftBeyondTheCount",
                  {.blocks = 65536, .log_block = 0, .log_cluster = 40, .ro_compat = kBigalloc},
                  std::nullopt},
        SuperCase{"ClusterOtherThanItsBlockWithoutBigalloc",
                  {.blocks = 65536, .log_block = 2, .log_cluster = 6},
                  std::nullopt},
        SuperCase{"BlockAbove64KiB", {.blocks = 65536, .log_block = 7, .log_cluster = 7},
                  std::nullopt},
        SuperCase{"BlockLogOverflowing", {.blocks = 65536, .log_block = 0xFFFFFFFF,
                                          .log_cluster = 0xFFFFFFFF},
                  std::nullopt},
        SuperCase{"OtherMagic", {.blocks = 65536, .magic = 0x53EF}, std::nullopt},
        SuperCase{"ShortRead", {.blocks = 65536, .size = 1023}, std::nullopt},
        SuperCase{"NothingRead", {.blocks = 65536, .size = 0}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::platform::linux_impl
