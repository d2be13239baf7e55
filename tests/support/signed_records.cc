/*
 * Test helpers over OpenSSL: one makes a fresh P-256 private key as base64 PKCS #8 DER, and the
 * other checks the signature of a CMS signed-data blob and returns the signed bytes.
 */
#include "support/signed_records.h"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "erasure_records/openssl_handles.h"

namespace tmnv::testing {

std::string NewRecordKey() {
  openssl::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (key == nullptr) throw std::runtime_error("no key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  const int size = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
  if (size <= 0) throw std::runtime_error("no PKCS #8 DER");
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a closing NUL. A 138-byte DER needs
  // 4 * 46 + 1 = 185 bytes, and the returned length, 184, drops the NUL.
  std::string text(4 * ((static_cast<size_t>(size) + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, size);
  OPENSSL_free(der);
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string VerifiedSignedContent(std::string_view der) {
  openssl::BioPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  openssl::CmsPtr cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
  if (cms == nullptr) throw std::runtime_error("no CMS signed data");
  openssl::BioPtr out(BIO_new(BIO_s_mem()));
  // The certificate is self-signed for the one record: only the signature itself is checked.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    throw std::runtime_error("the signature does not hold");
  }
  // `data` points into the memory BIO, so it is copied into the string before `out` is freed.
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace tmnv::testing
