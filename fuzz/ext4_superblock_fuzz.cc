// The ext4 superblock reader, on bytes read off the device (the input, as many bytes as the
// read gave). It must refuse the bytes or answer within ext4's own rule: a value only for
// 1,024 bytes or more with the magic, never above 4,096, none without extents.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "platform/linux/ext4_superblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tmnv::platform::linux_impl::ParseExt4DefaultReserve;
  const std::span<const uint8_t> bytes(data, size);
  const std::optional<uint64_t> reserve = ParseExt4DefaultReserve(bytes);
  if (!reserve) return 0;
  const std::string detail = std::to_string(size) + " bytes, " + std::to_string(*reserve);
  FUZZ_CHECK(size >= 1024 && data[0x38] == 0x53 && data[0x39] == 0xEF, detail);
  FUZZ_CHECK(*reserve <= 4096, detail);
  FUZZ_CHECK((data[0x60] & 0x40) != 0 || *reserve == 0, detail);
  return 0;
}
