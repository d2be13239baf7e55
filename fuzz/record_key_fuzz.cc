// The record key import. The first byte chooses the form of the rest: even, the text of the
// order's member as it stands; odd, key bytes that are first written as Base64, so that the
// search reaches into the key structure itself.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "reset_order/record_key.h"

namespace {

std::string Base64(const uint8_t* data, size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tmnv;
  if (size == 0) return 0;
  const std::string text = (data[0] & 1) != 0
                               ? Base64(data + 1, size - 1)
                               : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const openssl::EvpPkeyPtr key = ImportRecordKey(text);
    FUZZ_CHECK(key != nullptr, "no key and no failure");
    char group[64] = {};
    size_t length = 0;
    FUZZ_CHECK(EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) == 1,
               "an accepted key without a curve");
    const std::string_view curve(group, length);
    FUZZ_CHECK(curve == "prime256v1" || curve == "secp384r1" || curve == "secp521r1",
               "a key on another curve was accepted: " + std::string(curve));
  } catch (const Failure& failure) {
    fuzz::ExpectKind(failure, {FailureKind::kBadFormat, FailureKind::kCryptographic});
  }
  return 0;
}
