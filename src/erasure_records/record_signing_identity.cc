/*
 * Constructs a signing identity, refusing an empty certificate or one without a private key.
 */
#include "erasure_records/record_signing_identity.h"

#include <utility>

#include "base/failure.h"

namespace tmnv {

RecordSigningIdentity::RecordSigningIdentity(RecordCertificate certificate,
                                             RecordSigningKeyStorage key_storage)
    : certificate_(std::move(certificate)), key_storage_(key_storage) {
  // Checks certificate_, since the parameter has been moved from.
  if (certificate_.IsEmpty() || certificate_.PrivateKey() == nullptr) {
    throw Failure(FailureKind::kArgumentMissing,
                  "Value cannot be null. (Parameter 'certificate')");
  }
}

}  // namespace tmnv
