#include "erasure_records/record_certificates.h"

#include <openssl/obj_mac.h>

#include <array>
#include <cstdio>
#include <utility>

#include "base/failure.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/system_info.h"

namespace tmnv {
namespace {

constexpr std::string_view kOrganization = "Tamrik Software GmbH";
constexpr std::string_view kCommonNameStart = "Tamrik Norvane erasure records (";
constexpr size_t kSerialBytes = 8;
constexpr int kValidityYears = 30;

// Adds one attribute as a UTF8String of its own relative distinguished name. The string type
// is given directly: the MBSTRING path would apply the X.520 upper bound of 64 characters to
// the common name, which a long computer name exceeds.
void AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    openssl::ThrowCryptographic("The subject of the signing certificate cannot be made");
  }
}

// Sets a validity time as RFC 5280 wants it: UTCTime for 1950 to 2049, GeneralizedTime from
// 2050, whole seconds.
void SetValidityTime(ASN1_TIME* target, UtcTime time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", time.Year(), time.Month(),
                time.Day(), time.Hour(), time.Minute(), time.Second());
  if (ASN1_TIME_set_string_X509(target, text) != 1) {
    openssl::ThrowCryptographic("The validity of the signing certificate cannot be encoded");
  }
}

// `at` plus whole calendar years on the same clock time; 29 February becomes 28 February in a
// year that has none.
UtcTime AddCalendarYears(UtcTime at, int years) {
  const int year = at.Year() + years;
  int day = at.Day();
  if (at.Month() == 2 && day == 29 && !((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) {
    day = 28;
  }
  try {
    return UtcTime::FromParts(year, at.Month(), day, at.Hour(), at.Minute(), at.Second());
  } catch (const Failure&) {
    throw Failure(FailureKind::kCryptographic,
                  "The validity of the signing certificate cannot be encoded");
  }
}

void SetSerialNumber(X509* certificate) {
  std::array<uint8_t, kSerialBytes> random{};
  platform::Rng().CryptoRandom(random);
  // Taken as an unsigned big-endian number: BN_to_ASN1_INTEGER writes the shortest positive
  // DER INTEGER (a zero byte first when the top bit is set, leading zero bytes dropped).
  openssl::BignumPtr number(BN_bin2bn(random.data(), static_cast<int>(random.size()), nullptr));
  if (number == nullptr ||
      BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) == nullptr) {
    openssl::ThrowCryptographic("The serial number of the signing certificate cannot be made");
  }
}

void AddExtensions(X509* certificate) {
  constexpr std::string_view kWhat = "The extensions of the signing certificate cannot be made";

  openssl::BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (constraints == nullptr ||
      X509_add1_ext_i2d(certificate, NID_basic_constraints, constraints.get(), 1,
                        X509V3_ADD_DEFAULT) != 1) {
    openssl::ThrowCryptographic(kWhat);
  }

  // digitalSignature (bit 0) and nonRepudiation (bit 1); trailing zero bits are dropped on
  // encoding, which gives 03 02 06 C0.
  openssl::Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
  if (usage == nullptr || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||
      ASN1_BIT_STRING_set_bit(usage.get(), 1, 1) != 1 ||
      X509_add1_ext_i2d(certificate, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    openssl::ThrowCryptographic(kWhat);
  }

  // SHA-1 of the subject public key bits, without tag, length and unused-bits byte.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  openssl::Asn1OctetStringPtr key_id(ASN1_OCTET_STRING_new());
  if (key_id == nullptr ||
      X509_pubkey_digest(certificate, EVP_sha1(), digest, &digest_size) != 1 ||
      ASN1_OCTET_STRING_set(key_id.get(), digest, static_cast<int>(digest_size)) != 1 ||
      X509_add1_ext_i2d(certificate, NID_subject_key_identifier, key_id.get(), 0,
                        X509V3_ADD_DEFAULT) != 1) {
    openssl::ThrowCryptographic(kWhat);
  }
}

}  // namespace

RecordCertificate::RecordCertificate(openssl::X509Ptr certificate, openssl::EvpPkeyPtr private_key)
    : certificate_(std::move(certificate)), private_key_(std::move(private_key)) {}

RecordCertificate::RecordCertificate(const RecordCertificate& other) { *this = other; }

RecordCertificate& RecordCertificate::operator=(const RecordCertificate& other) {
  if (this == &other) return *this;
  openssl::X509Ptr certificate;
  openssl::EvpPkeyPtr private_key;
  if (other.certificate_ != nullptr) {
    X509_up_ref(other.certificate_.get());
    certificate.reset(other.certificate_.get());
  }
  if (other.private_key_ != nullptr) {
    EVP_PKEY_up_ref(other.private_key_.get());
    private_key.reset(other.private_key_.get());
  }
  certificate_ = std::move(certificate);
  private_key_ = std::move(private_key);
  return *this;
}

std::vector<uint8_t> RecordCertificate::Der() const {
  if (certificate_ == nullptr) return {};
  const int size = i2d_X509(certificate_.get(), nullptr);
  if (size <= 0) openssl::ThrowCryptographic("The signing certificate cannot be encoded");
  std::vector<uint8_t> der(static_cast<size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509(certificate_.get(), &out) != size) {
    openssl::ThrowCryptographic("The signing certificate cannot be encoded");
  }
  return der;
}

RecordCertificate RecordCertificates::CreateSelfSigned(
    EVP_PKEY* key, std::string_view organizational_unit, UtcTime at,
    std::optional<std::string_view> machine_name) {
  if (key == nullptr) {
    throw Failure(FailureKind::kArgumentMissing, "Value cannot be null. (Parameter 'key')");
  }
  if (organizational_unit.empty()) {
    throw Failure(FailureKind::kArgument,
                  "The value cannot be an empty string. (Parameter 'organizationalUnit')");
  }
  if (EVP_PKEY_is_a(key, "EC") != 1) {
    throw Failure(FailureKind::kCryptographic, "The signing key is not an elliptic-curve key");
  }
  const std::string machine =
      machine_name.has_value() ? std::string(*machine_name) : platform::System().ComputerName();
  std::string common_name(kCommonNameStart);
  common_name += machine;
  common_name += ')';

  openssl::ClearErrors();
  constexpr std::string_view kWhat = "The signing certificate cannot be made";
  openssl::X509Ptr certificate(X509_new());
  if (certificate == nullptr || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    openssl::ThrowCryptographic(kWhat);
  }
  SetSerialNumber(certificate.get());

  // Encoded in this order: organization first, common name last (read as CN=..., OU=..., O=...).
  openssl::X509NamePtr subject(X509_NAME_new());
  if (subject == nullptr) openssl::ThrowCryptographic(kWhat);
  AddNameEntry(subject.get(), NID_organizationName, kOrganization);
  AddNameEntry(subject.get(), NID_organizationalUnitName, organizational_unit);
  AddNameEntry(subject.get(), NID_commonName, common_name);
  if (X509_set_subject_name(certificate.get(), subject.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), subject.get()) != 1) {
    openssl::ThrowCryptographic(kWhat);
  }

  if (at.Ticks() < UtcTime::kTicksPerDay) {
    throw Failure(FailureKind::kCryptographic,
                  "The validity of the signing certificate cannot be encoded");
  }
  SetValidityTime(X509_getm_notBefore(certificate.get()),
                  UtcTime(at.Ticks() - UtcTime::kTicksPerDay));
  SetValidityTime(X509_getm_notAfter(certificate.get()), AddCalendarYears(at, kValidityYears));

  if (X509_set_pubkey(certificate.get(), key) != 1) openssl::ThrowCryptographic(kWhat);
  AddExtensions(certificate.get());
  if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) openssl::ThrowCryptographic(kWhat);

  EVP_PKEY_up_ref(key);
  return RecordCertificate(std::move(certificate), openssl::EvpPkeyPtr(key));
}

}  // namespace tmnv
