#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utc_time.h"
#include "erasure_records/openssl_handles.h"
#include "erasure_records/record_sections.h"
#include "reset_order/reset_job.h"
#include "reset_order/reset_outcome.h"

namespace tmnv {

// Turns the order's record template into the signed erasure record of a run. The run reads the
// template, then calls Complete, FileName and Sign in this order and writes the signed bytes.
// Stateless; touches only the objects it is given.
class ResetRecord {
 public:
  ResetRecord() = delete;

  // The fixed notes, in the parts that may be left out. A sentence that says what the run did
  // (overwrote the free space, wrote without an error, released the clusters with TRIM) is
  // written only into the record of a run that did it.
  static constexpr std::string_view kVerificationWrites =
      "Write completion verified: every write finished without an error reported by the "
      "device. ";
  static constexpr std::string_view kVerificationTail = "The data was not read back.";
  static constexpr std::string_view kResetOverwritten =
      "Windows was reset (\"Remove everything\") and the free space of the new Windows volume, "
      "including cluster tips and free file system records, was overwritten in WinRE. ";
  static constexpr std::string_view kResetTail =
      "NIST SP 800-88: a logical sanitization of the free space, not a sanitization of the "
      "whole medium.";
  static constexpr std::string_view kSsdNote =
      " On an SSD, overwriting free space is no NIST sanitization (Clear or Purge): cells the "
      "controller keeps in reserve are not reached.";
  static constexpr std::string_view kSsdTrimmed =
      " The overwritten clusters were released with TRIM; whether the SSD then erases them is up "
      "to the SSD.";
  static constexpr std::string_view kCertificateUnit = "Ephemeral key, reset for sale";
  static constexpr std::string_view kNoKeyMessage = "The order has no key for the record.";

  // Writes the outcome of the run into the template, in place, and returns the template: the
  // job's times and status, one free-space target in place of the template's targets, and a new
  // reset section from the order. Everything else stays as it was read. Fails with a bad-JSON
  // failure naming the member when an integer of the completed record (the template's sequence,
  // item count or item sizes, or the target's sizes) lies beyond 2^53 in magnitude: canonical
  // JSON would store it changed, so the record cannot be written.
  static ErasureRecord& Complete(ErasureRecord& record, const ResetJob& job,
                                 const ResetOutcome& outcome);

  // "ErasureRecord_" + the job's start as yyyyMMdd_HHmmss + "_" + the record identifier as 32
  // lower-case hexadecimal digits + ".tmnv"; no folder.
  static std::string FileName(const ErasureRecord& record);

  // The DER bytes of the CMS signed data over the record's canonical bytes, signed with the
  // order's key under a self-signed certificate made at `now_utc`, which is also the signing
  // time. Does not change the record. Fails with an invalid-operation failure when the order
  // has no key, a bad-format failure when the key is not Base64, a cryptographic failure when
  // it is no usable EC key (ImportRecordKey) or the certificate or signed data cannot be made,
  // and a bad-JSON failure when the record breaks a writing rule (a null reset method).
  static std::vector<uint8_t> Sign(const ErasureRecord& record, const ResetJob& job,
                                   UtcTime now_utc);

  // The order's key as Sign takes it, with Sign's failures for a key that is missing, not
  // Base64 or no usable EC key. Lets a run learn at its start that its record cannot be signed.
  static openssl::EvpPkeyPtr SigningKey(const ResetJob& job);

  // The reset note for the medium; `overwrote`: the run overwrote free space; `trimmed`: it
  // released the overwritten clusters with TRIM (SSD only).
  static std::string ResetNote(bool is_ssd, bool overwrote = true, bool trimmed = true);
  // The verification note; `overwrote`: the run wrote to the volume.
  static std::string VerificationNote(bool overwrote = true);
};

}  // namespace tmnv
