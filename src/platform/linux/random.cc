/*
 * Supplies cryptographic random bytes from OpenSSL's RAND_bytes and builds random version-4 GUIDs
 * from them, behind the Random interface. LinuxRandom hands out one shared instance, built on the
 * first call.
 */
#include "platform/random.h"

#include <openssl/rand.h>

#include <climits>

#include "base/failure.h"
#include "platform/linux/linux_parts.h"

namespace tmnv::platform::linux_impl {
namespace {

class LinuxRandomImpl final : public Random {
 public:
  void CryptoRandom(std::span<uint8_t> out) override {
    while (!out.empty()) {
      // RAND_bytes takes an int length, so larger spans are filled in chunks of at most INT_MAX
      // bytes.
      const size_t chunk = out.size() < INT_MAX ? out.size() : size_t{INT_MAX};
      if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
        throw Failure(FailureKind::kCryptographic, "The random number generator failed.");
      }
      out = out.subspan(chunk);
    }
  }

  Guid NewGuid() override {
    Guid guid;
    // All sixteen bytes are random before the version and variant bits overwrite their fields.
    CryptoRandom(guid.bytes);
    guid.bytes[6] = static_cast<uint8_t>((guid.bytes[6] & 0x0F) | 0x40);  // version 4
    guid.bytes[8] = static_cast<uint8_t>((guid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return guid;
  }
};

}  // namespace

Random* LinuxRandom() {
  static LinuxRandomImpl random;
  return &random;
}

}  // namespace tmnv::platform::linux_impl
