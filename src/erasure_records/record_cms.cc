#include "erasure_records/record_cms.h"

#include <openssl/obj_mac.h>

#include <cstdio>
#include <limits>

#include "base/failure.h"
#include "erasure_records/openssl_handles.h"

namespace tmnv {
namespace {

// Binary content (no line-end translation), signing deferred to CMS_final, and no
// SMIMECapabilities attribute: the signed attributes are exactly content type, signing time
// and message digest.
constexpr unsigned int kFlags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;

constexpr std::string_view kWhat = "The signed data of the record cannot be made";

// The signing time as UTCTime, whole seconds. UTCTime holds only the years 1950 to 2049;
// any other time is refused here rather than written in another form, so that OpenSSL does
// not fall back to its own choice.
openssl::Asn1TimePtr SigningTimeAttribute(UtcTime signing_time) {
  const int year = signing_time.Year();
  if (year < 1950 || year > 2049) {
    throw Failure(FailureKind::kCryptographic,
                  "The signing time cannot be written as UTCTime; it must lie in the years 1950 "
                  "to 2049");
  }
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, signing_time.Month(),
                signing_time.Day(), signing_time.Hour(), signing_time.Minute(),
                signing_time.Second());
  openssl::Asn1TimePtr time(ASN1_UTCTIME_new());
  if (time == nullptr || ASN1_UTCTIME_set_string(time.get(), text) != 1) {
    openssl::ThrowCryptographic(kWhat);
  }
  return time;
}

}  // namespace

std::vector<uint8_t> RecordCms::Sign(std::span<const uint8_t> content,
                                     const RecordSigningIdentity& identity,
                                     UtcTime signing_time) {
  if (content.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw Failure(FailureKind::kCryptographic, "The record is too large to be signed");
  }
  openssl::Asn1TimePtr time = SigningTimeAttribute(signing_time);
  openssl::ClearErrors();

  // An empty SignedData with id-data content, attached (no CMS_DETACHED).
  openssl::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
  if (cms == nullptr) openssl::ThrowCryptographic(kWhat);

  // The signer by issuer and serial number (the default kind of identifier). Adding the
  // signer also adds its certificate and SHA-256 to the digest algorithms. The only
  // certificates known here are the signer's own, and a self-signed certificate is its whole
  // chain, so `WithChain` and every other storage kind carry the same one certificate.
  const RecordCertificate& certificate = identity.Certificate();
  CMS_SignerInfo* signer = CMS_add1_signer(cms.get(), certificate.Certificate(),
                                           certificate.PrivateKey(), EVP_sha256(), kFlags);
  if (signer == nullptr) openssl::ThrowCryptographic(kWhat);

  // Our signing time goes in before signing; OpenSSL adds the current time only when the
  // attribute is missing.
  if (CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_signingTime, V_ASN1_UTCTIME, time.get(),
                                  -1) != 1) {
    openssl::ThrowCryptographic(kWhat);
  }

  // Content type and message digest are added while signing; the signed attributes are
  // encoded as a DER SET OF, and the signature is computed over that encoding.
  static constexpr unsigned char kNoContent = 0;
  openssl::BioPtr input(BIO_new_mem_buf(content.empty() ? &kNoContent : content.data(),
                                        static_cast<int>(content.size())));
  if (input == nullptr || CMS_final(cms.get(), input.get(), nullptr, kFlags) != 1) {
    openssl::ThrowCryptographic(kWhat);
  }

  const int size = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (size <= 0) openssl::ThrowCryptographic(kWhat);
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  if (i2d_CMS_ContentInfo(cms.get(), &out) != size) openssl::ThrowCryptographic(kWhat);
  return der;
}

}  // namespace tmnv
