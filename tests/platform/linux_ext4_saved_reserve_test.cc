#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/ext4_saved_reserve.h"

namespace tmnv::platform::linux_impl {
namespace {

struct ResolveCase {
  const char* name;
  uint64_t knob;
  std::optional<uint64_t> saved;  // the value saved for this knob
  std::optional<uint64_t> most;   // ext4's default, none when the superblock cannot be read
  bool write_takes;
  std::vector<uint64_t> written;
  uint64_t mount_value;
  bool remove_saved;
};

class SavedReserve : public ::testing::TestWithParam<ResolveCase> {};

// A saved value is put back only while the knob is at 0, never above ext4's default, and the
// saved values stay until the knob holds the mount's value again: a run that cannot put the
// value back must leave it for one that can.
TEST_P(SavedReserve, IsPutBackAndRemovedOnlyOnceTheKnobHoldsTheMountsValue) {
  const ResolveCase& c = GetParam();
  std::vector<uint64_t> written;
  const FoundReserve found = ResolveSavedReserve(c.knob, c.saved, c.most, [&](uint64_t value) {
    written.push_back(value);
    return c.write_takes;
  });
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(found.mount_value, c.mount_value);
  EXPECT_EQ(found.remove_saved, c.remove_saved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedReserve,
    ::testing::Values(
        ResolveCase{"KnobAtZeroPutBack", 0, 20, 40, true, {20}, 20, true},
        ResolveCase{"AboveTheDefault", 0, 900, 40, true, {40}, 40, true},
        ResolveCase{"SuperblockUnreadable", 0, 20, std::nullopt, true, {}, 0, false},
        ResolveCase{"WriteRefused", 0, 20, 40, false, {20}, 0, false},
        ResolveCase{"NoneSavedForThisKnob", 0, std::nullopt, 40, true, {}, 0, false},
        ResolveCase{"KnobHoldsAValue", 17, 20, 40, true, {}, 17, true},
        ResolveCase{"KnobHoldsAValueSuperblockUnreadable", 17, 20, std::nullopt, true, {}, 17,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::platform::linux_impl
