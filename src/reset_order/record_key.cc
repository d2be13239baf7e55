#include "reset_order/record_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>

#include "base/failure.h"

namespace tmnv {
namespace {

// The value of a Base64 character, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsIgnoredBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True for the curves P-256, P-384 and P-521, by any of their names.
bool IsSigningCurve(const char* group_name) {
  int nid = OBJ_sn2nid(group_name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(group_name);
  return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
}

using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                                 openssl::Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

}  // namespace

SecretBytes::~SecretBytes() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::optional<SecretBytes> DecodeBase64(std::string_view text) {
  // Room for the largest result up front: a vector that grew would leave unwiped copies of
  // the key behind in freed memory.
  SecretBytes decoded(text.size() / 4 * 3 + 3);
  std::vector<uint8_t>& out = decoded.Mutable();
  std::array<uint32_t, 4> quantum{};
  size_t filled = 0;
  size_t padding = 0;  // '=' seen; after a padded quantum nothing but blanks may follow
  for (const char c : text) {
    if (IsIgnoredBlank(c)) continue;
    if (c == '=') {
      if (filled < 2) return std::nullopt;  // padding fills a quantum from its third place on
      ++padding;
      quantum[filled++] = 0;
    } else {
      const int value = Base64Value(c);
      if (value < 0 || padding > 0) return std::nullopt;
      quantum[filled++] = static_cast<uint32_t>(value);
    }
    if (filled == 4) {
      const uint32_t bits = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
      out.push_back(static_cast<uint8_t>(bits >> 16));
      if (padding < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
      if (padding < 1) out.push_back(static_cast<uint8_t>(bits));
      filled = 0;
    }
  }
  if (filled != 0) return std::nullopt;
  return decoded;
}

openssl::EvpPkeyPtr ImportRecordKey(std::string_view base64) {
  std::optional<SecretBytes> der = DecodeBase64(base64);
  if (!der) throw Failure(FailureKind::kBadFormat, "The record key is not valid Base64 text.");

  openssl::ClearErrors();
  // One PrivateKeyInfo and nothing else: the generic key readers would also take a bare SEC1
  // key, which is no PKCS #8 key. Bytes after the structure are left unread.
  const unsigned char* read = der->Bytes().data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &read, static_cast<long>(der->Bytes().size())));
  if (info == nullptr) openssl::ThrowCryptographic("The record key is not an unencrypted PKCS #8 private key");
  openssl::EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (key == nullptr) openssl::ThrowCryptographic("The record key cannot be read");
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) {
    throw Failure(FailureKind::kCryptographic, "The record key is not an elliptic-curve key");
  }

  // The curve must be named by its identifier; explicit parameters would otherwise be copied
  // into the signing certificate, where a reader expects a named curve.
  char encoding[32] = {};
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING, encoding,
                                     sizeof encoding, nullptr) != 1 ||
      std::string_view(encoding) != OSSL_PKEY_EC_ENCODING_GROUP) {
    openssl::ClearErrors();
    throw Failure(FailureKind::kCryptographic, "The record key does not name its curve");
  }

  // Records are signed on the curves that Windows signs with, P-256, P-384 and P-521. Any other
  // named curve (a short one such as secp112r1, or a binary one) gives signatures that are weak
  // or that a Windows reader cannot check.
  char group[64] = {};
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      !IsSigningCurve(group)) {
    openssl::ClearErrors();
    throw Failure(FailureKind::kCryptographic,
                  "The record key is not on one of the curves P-256, P-384 and P-521");
  }

  // Reading does not compare a public point carried in the key with the private scalar. A key
  // whose halves do not belong together signs without complaint, and no reader could ever
  // verify the record; it is refused here instead.
  openssl::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (check == nullptr) openssl::ThrowCryptographic("The record key cannot be checked");
  if (EVP_PKEY_pairwise_check(check.get()) != 1) {
    openssl::ThrowCryptographic("The public part of the record key does not belong to its private part");
  }

  // The certificate carries the public point as the key holds it; a key stored with a
  // compressed point would give a certificate unlike the ones every other key gives.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    openssl::ThrowCryptographic("The record key cannot be prepared for signing");
  }
  openssl::ClearErrors();
  return key;
}

}  // namespace tmnv
