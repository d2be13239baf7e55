#pragma once

#include <string>
#include <string_view>

namespace tmnv::testing {

// Base64 of the PKCS #8 DER bytes of a fresh P-256 private key: a record key as an order
// carries it.
std::string NewRecordKey();

// The content of a CMS signed-data file (the canonical record JSON) after its signature has
// been checked against the certificate it carries. Throws std::runtime_error when the bytes
// are no signed data or the signature does not hold.
std::string VerifiedSignedContent(std::string_view der);

}  // namespace tmnv::testing
