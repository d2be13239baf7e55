#pragma once

#include <cstdint>

#include "erasure_records/record_certificates.h"

namespace tmnv {

// Where a signing key comes from; decides which certificates the signed data carries. Only
// the two named values have a meaning; every other value carries the signer's certificate only.
enum class RecordSigningKeyStorage : int32_t {
  // The signed data carries the whole certificate chain of the signer's certificate.
  WithChain = 2,
  // The order's key, imported for this one signing; the signer's certificate only.
  Ephemeral = 3,
};

// The signer of a record: a certificate joined to its private key, and where the key comes
// from. Immutable once made.
class RecordSigningIdentity {
 public:
  // Fails with a missing-argument failure when `certificate` is empty.
  RecordSigningIdentity(RecordCertificate certificate, RecordSigningKeyStorage key_storage);

  const RecordCertificate& Certificate() const { return certificate_; }
  RecordSigningKeyStorage KeyStorage() const { return key_storage_; }

 private:
  RecordCertificate certificate_;
  RecordSigningKeyStorage key_storage_;
};

}  // namespace tmnv
