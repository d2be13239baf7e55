#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// What a fill does with a value of ext4's held-back clusters that a killed run left.
namespace tmnv::platform::linux_impl {

// The value the mount gave the knob, and whether the saved values may go.
struct FoundReserve {
  uint64_t mount_value = 0;
  bool remove_saved = false;
};

// `knob` is what the knob reads, `saved` the value saved for this very knob (none when there
// is none), `most` ext4's own default for the volume (none when the superblock cannot be read),
// `put_back` writes a value to the knob and tells whether it took. A saved value is put back
// only while the knob is at 0 (a killed run's), and never above the default; unknown, the
// default allows none. The saved values go only when the knob holds the mount's value again:
// one that cannot be put back now may be the only record of it.
FoundReserve ResolveSavedReserve(uint64_t knob, std::optional<uint64_t> saved,
                                 std::optional<uint64_t> most,
                                 const std::function<bool(uint64_t)>& put_back);

}  // namespace tmnv::platform::linux_impl
