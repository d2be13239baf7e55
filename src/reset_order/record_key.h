#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "erasure_records/openssl_handles.h"

namespace tmnv {

// Bytes of key material. They are wiped when the object lets go of them, so that a decoded
// private key does not linger in freed memory.
class SecretBytes {
 public:
  // Empty, with room for `capacity` bytes.
  explicit SecretBytes(size_t capacity) { bytes_.reserve(capacity); }
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&&) = delete;

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  // For filling within the reserved room only: growing beyond it would copy the bytes.
  std::vector<uint8_t>& Mutable() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Standard Base64 with padding; blanks, tabs, carriage returns and line feeds between the
// characters are ignored. None for text that is not such Base64: another character, a length
// that is no multiple of four, or padding anywhere but at the end (at most two characters).
// Text of white space only decodes to no bytes.
std::optional<SecretBytes> DecodeBase64(std::string_view text);

// The order's record key as a signing key: the Base64 of the DER bytes of an unencrypted
// PKCS #8 private key of an elliptic curve named by its identifier; bytes after the key
// structure are ignored. Fails with a bad-format failure for text that is not Base64, and with
// a cryptographic failure for bytes that are no such key: another structure (an encrypted or a
// bare SEC1 key among them), another algorithm, explicit curve parameters, or a public part
// that does not belong to the private part. No failure text quotes the key.
openssl::EvpPkeyPtr ImportRecordKey(std::string_view base64);

}  // namespace tmnv
