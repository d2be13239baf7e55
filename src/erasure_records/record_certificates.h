#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utc_time.h"
#include "erasure_records/openssl_handles.h"

namespace tmnv {

// An X.509 certificate joined to the private key it was made for, so that it can sign.
// Copies share the underlying OpenSSL objects (reference counted); both are read-only once
// made. A default-made certificate is empty: it stands for "no certificate".
class RecordCertificate {
 public:
  RecordCertificate() = default;
  // Takes ownership of both; neither may be null.
  RecordCertificate(openssl::X509Ptr certificate, openssl::EvpPkeyPtr private_key);
  RecordCertificate(const RecordCertificate& other);
  RecordCertificate& operator=(const RecordCertificate& other);
  RecordCertificate(RecordCertificate&&) noexcept = default;
  RecordCertificate& operator=(RecordCertificate&&) noexcept = default;

  bool IsEmpty() const { return certificate_ == nullptr; }
  X509* Certificate() const { return certificate_.get(); }
  EVP_PKEY* PrivateKey() const { return private_key_.get(); }
  // The DER encoding of the certificate.
  std::vector<uint8_t> Der() const;

 private:
  openssl::X509Ptr certificate_;
  openssl::EvpPkeyPtr private_key_;
};

// The self-signed certificate that travels inside a signed erasure record, so that a reader
// can check the signature from the record file alone.
class RecordCertificates {
 public:
  RecordCertificates() = delete;

  // Makes an X.509 v3 certificate for `key` (an EC key with its private part): subject and
  // issuer O="Tamrik Software GmbH", OU=`organizational_unit`, CN="Tamrik Norvane erasure
  // records (<machine name>)", all UTF8String; valid from `at` minus one day to `at` plus 30
  // calendar years; an 8-byte serial number from the platform's cryptographic random
  // generator; basicConstraints (critical, no CA), keyUsage (critical, digitalSignature and
  // nonRepudiation) and subjectKeyIdentifier; signed ecdsa-with-SHA256 with the key itself.
  // No `machine_name` means the computer name of the running system; an empty one stays empty.
  // Fails with an argument failure for a null key or an empty organizational unit, and with a
  // cryptographic failure when the certificate cannot be made.
  static RecordCertificate CreateSelfSigned(EVP_PKEY* key, std::string_view organizational_unit,
                                            UtcTime at,
                                            std::optional<std::string_view> machine_name);
};

}  // namespace tmnv
