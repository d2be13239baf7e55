#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/utc_time.h"
#include "erasure_records/record_signing_identity.h"

namespace tmnv {

// The CMS signed data (RFC 5652) of an erasure record.
class RecordCms {
 public:
  RecordCms() = delete;

  // Signs `content` (the canonical record bytes) and returns the DER bytes of the signed data,
  // which are the whole record file: id-data content attached, SHA-256 as the only digest
  // algorithm, one signer identified by issuer and serial number, the signed attributes
  // content type, signing time (`signing_time` as UTCTime, whole seconds) and message digest,
  // an ECDSA signature with SHA-256, and the signer's certificate (for `WithChain` its chain,
  // which for a self-signed certificate is the certificate itself). Fails with a
  // cryptographic failure when the signed data cannot be made, among others for a signing
  // time before 1950 or from 2050 on, which UTCTime cannot hold.
  static std::vector<uint8_t> Sign(std::span<const uint8_t> content,
                                   const RecordSigningIdentity& identity, UtcTime signing_time);
};

}  // namespace tmnv
