#include "platform/linux/ext4_saved_reserve.h"

#include <algorithm>

namespace tmnv::platform::linux_impl {

FoundReserve ResolveSavedReserve(uint64_t knob, std::optional<uint64_t> saved,
                                 std::optional<uint64_t> most,
                                 const std::function<bool(uint64_t)>& put_back) {
  if (knob != 0) return {knob, true};
  if (!saved || !most) return {0, false};
  const uint64_t value = std::min(*saved, *most);
  if (value == 0 || !put_back(value)) return {0, false};
  return {value, true};
}

}  // namespace tmnv::platform::linux_impl
