/*
 * Checks RecordCertificates::CreateSelfSigned and RecordCms::Sign by taking their DER output apart
 * with the test Der walker. Each RecordSigningTest installs a FakeSystemInfo and a ScriptedRandom
 * through ScopedPlatform, so serial numbers and the default machine name are fixed, and it
 * generates a fresh P-256 key. Certificate tests check version, names, key, extensions, validity
 * and serial encoding field by field. Signing tests wrap a certificate in RecordSigningIdentity,
 * sign content with it and pass the result to ExpectSignedData, which checks the SignedData layout
 * and verifies the signature both by hand and with OpenSSL's CMS verifier.
 */
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/utc_time.h"
#include "erasure_records/openssl_handles.h"
#include "erasure_records/record_certificates.h"
#include "erasure_records/record_cms.h"
#include "erasure_records/record_signing_identity.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/system_info.h"
#include "support/der_walker.h"
#include "support/fake_platform.h"

namespace tmnv {
namespace {

using test::Der;
using test::Hex;

// OIDs are compared as dotted text, in the form Der::Oid() returns.
constexpr char kEcdsaWithSha256[] = "1.2.840.10045.4.3.2";
constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kIdData[] = "1.2.840.113549.1.7.1";
constexpr char kIdSignedData[] = "1.2.840.113549.1.7.2";
constexpr char kOu[] = "Ephemeral key, reset for sale";

// A Random whose crypto bytes come from a queue of 8-byte serial sources, so a test can fix the
// next certificate serial number; NewGuid always returns the default Guid.
class ScriptedRandom : public platform::Random {
 public:
  // Serial sources handed out in turn; when none is left, a counter fills the bytes.
  std::deque<std::array<uint8_t, 8>> serials;

  void CryptoRandom(std::span<uint8_t> out) override {
    std::array<uint8_t, 8> next{};
    // A queued source is used once and then removed. When the queue is empty, a counter in the
    // last byte keeps successive fills distinct.
    if (!serials.empty()) {
      next = serials.front();
      serials.pop_front();
    } else {
      next[7] = static_cast<uint8_t>(++counter_);
      next[0] = 0x42;
    }
    // Any request other than exactly 8 bytes fails the test; ASSERT_EQ in a void function returns
    // at once and leaves out unfilled.
    ASSERT_EQ(out.size(), next.size());
    std::copy(next.begin(), next.end(), out.begin());
  }
  Guid NewGuid() override { return Guid{}; }

 private:
  int counter_ = 0;
};

// EVP_EC_gen returns null for an unknown curve name or when generation fails, and that is turned
// into an exception.
openssl::EvpPkeyPtr MakeKey(const char* curve) {
  openssl::EvpPkeyPtr key(EVP_EC_gen(curve));
  if (key == nullptr) throw std::runtime_error("no key");
  return key;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The digest buffer is sized for the largest digest and then cut to the size EVP_Digest reports.
std::vector<uint8_t> Sha(const EVP_MD* md, std::span<const uint8_t> data) {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr), 1);
  digest.resize(size);
  return digest;
}

// The parts of a certificate's to-be-signed structure, by position.
struct TbsParts {
  // The eight children of a v3 tbsCertificate that carries both the explicit version and the
  // extensions.
  Der version, serial, signature, issuer, validity, subject, spki, extensions;
};

TbsParts SplitTbs(const Der& certificate) {
  // Child(0) of a certificate is its to-be-signed part. Any count other than eight means a field
  // was added or left out, and reading by position would then go wrong, so the layout is refused.
  std::vector<Der> tbs = certificate.Child(0).Children();
  if (tbs.size() != 8) throw std::runtime_error("unexpected certificate layout");
  return {tbs[0], tbs[1], tbs[2], tbs[3], tbs[4], tbs[5], tbs[6], tbs[7]};
}

// An algorithm identifier with only the OID, no parameters.
void ExpectAlgorithmWithoutParameters(const Der& algorithm, const std::string& oid) {
  // A SEQUENCE (0x30) with a single child, so the parameters field is absent rather than an
  // explicit NULL.
  ASSERT_EQ(algorithm.Tag(), 0x30);
  ASSERT_EQ(algorithm.ChildCount(), 1u);
  EXPECT_EQ(algorithm.Child(0).Oid(), oid);
}

class RecordSigningTest : public ::testing::Test {
 protected:
  // platform_ is declared after system_ and random_, so it is destroyed first and the installed
  // platform never points at destroyed objects.
  RecordSigningTest() : platform_(platform::Platform{.system = &system_, .random = &random_}) {}

  // machine defaults to "PC-1"; passing std::nullopt lets CreateSelfSigned take the name from the
  // installed system info.
  RecordCertificate Create(EVP_PKEY* key, UtcTime at,
                           std::optional<std::string_view> machine = "PC-1") {
    return RecordCertificates::CreateSelfSigned(key, kOu, at, machine);
  }

  testing::FakeSystemInfo system_;
  ScriptedRandom random_;
  platform::ScopedPlatform platform_;
  // Each test gets its own freshly generated P-256 key.
  openssl::EvpPkeyPtr key_ = MakeKey("P-256");
};

TEST_F(RecordSigningTest, CertificateCarriesTheFixedFields) {
  const RecordCertificate made = Create(key_.get(), UtcTime::FromParts(2025, 3, 1, 10, 0, 0));
  ASSERT_FALSE(made.IsEmpty());
  // The certificate keeps the very key object it was created with.
  EXPECT_EQ(made.PrivateKey(), key_.get());
  const std::vector<uint8_t> der = made.Der();
  const Der certificate = Der::Parse(der);
  const TbsParts tbs = SplitTbs(certificate);

  EXPECT_EQ(Hex(tbs.version.Whole()), "a003020102");  // v3
  ExpectAlgorithmWithoutParameters(tbs.signature, kEcdsaWithSha256);
  // The signature algorithm inside the to-be-signed part and the outer one must both be ECDSA with
  // SHA-256, without parameters.
  ExpectAlgorithmWithoutParameters(certificate.Child(1), kEcdsaWithSha256);
  // The certificate is self-signed, so issuer and subject must be byte-identical names.
  EXPECT_EQ(tbs.issuer.WholeBytes(), tbs.subject.WholeBytes());

  // Organization first in the encoding, each name its own RDN with one UTF8String.
  const std::vector<std::pair<std::string, std::string>> expected_names = {
      {"2.5.4.10", "Tamrik Software GmbH"},
      {"2.5.4.11", kOu},
      {"2.5.4.3", "Tamrik Norvane erasure records (PC-1)"}};
  const std::vector<Der> rdns = tbs.subject.Children();
  ASSERT_EQ(rdns.size(), expected_names.size());
  for (size_t i = 0; i < rdns.size(); ++i) {
    // Each RDN is a SET (0x31) holding exactly one attribute.
    ASSERT_EQ(rdns[i].Tag(), 0x31);
    ASSERT_EQ(rdns[i].ChildCount(), 1u);
    const Der attribute = rdns[i].Child(0);
    EXPECT_EQ(attribute.Child(0).Oid(), expected_names[i].first);
    EXPECT_EQ(attribute.Child(1).Tag(), 0x0C) << "UTF8String";
    EXPECT_EQ(attribute.Child(1).ValueText(), expected_names[i].second);
  }

  // The key's named curve and its uncompressed point.
  const Der spki_algorithm = tbs.spki.Child(0);
  // The key algorithm is the EC public key OID, with the curve given as the named OID that the
  // per-curve test below pairs with P-256.
  EXPECT_EQ(spki_algorithm.Child(0).Oid(), "1.2.840.10045.2.1");
  EXPECT_EQ(spki_algorithm.Child(1).Oid(), "1.2.840.10045.3.1.7");
  const Der point = tbs.spki.Child(1);
  ASSERT_EQ(point.Tag(), 0x03);
  // The BIT STRING value is one unused-bits byte followed by the uncompressed point: 1 + 1 (the
  // 0x04 marker) + 32 + 32 = 66 bytes for P-256.
  ASSERT_EQ(point.Value().size(), 66u);
  EXPECT_EQ(point.Value()[1], 0x04);

  // Exactly three extensions, in this order and with these bytes.
  const std::vector<Der> extensions = tbs.extensions.Child(0).Children();
  // The first two extensions are compared as fixed bytes. The third is a fixed prefix followed by
  // the SHA-1 of the point bytes after the unused-bits byte, so its value depends on the key.
  ASSERT_EQ(extensions.size(), 3u);
  EXPECT_EQ(Hex(extensions[0].Whole()), "300c0603551d130101ff04023000");
  EXPECT_EQ(Hex(extensions[1].Whole()), "300e0603551d0f0101ff0404030206c0");
  const std::vector<uint8_t> key_id = Sha(EVP_sha1(), point.Value().subspan(1));
  EXPECT_EQ(Hex(extensions[2].Whole()), "301d0603551d0e04160414" + Hex(key_id));

  // Signed by the key itself.
  EXPECT_EQ(X509_verify(made.Certificate(), key_.get()), 1);
}

// Validity starts one day before the creation time and ends thirty calendar years after it, both
// cut to whole seconds. Each bound on its own takes UTCTime (tag 17) when its year fits the
// two-digit range, and GeneralizedTime (tag 18) otherwise, so the two bounds can differ in tag.
TEST_F(RecordSigningTest, ValidityRunsFromADayBeforeToThirtyCalendarYearsAfter) {
  struct Case {
    UtcTime at;
    std::string not_before;  // tag byte in hex, then the text
    std::string not_after;
  };
  // A leap day whose target year has none ends on the last day of February.
  const Case cases[] = {
      {UtcTime::FromParts(2025, 3, 1, 10, 0, 0), "17 250228100000Z", "18 20550301100000Z"},
      {UtcTime::FromParts(2024, 2, 29, 0, 0, 0), "17 240228000000Z", "18 20540228000000Z"},
      // A leap day whose target year has one stays.
      {UtcTime::FromParts(2020, 2, 29, 6, 7, 8), "17 200228060708Z", "18 20500228060708Z"},
      // Fractions of a second are dropped, not rounded.
      {UtcTime::FromParts(2025, 3, 1, 10, 0, 0, 9'999'999), "17 250228100000Z",
       "18 20550301100000Z"},
      {UtcTime::FromParts(2049, 12, 31, 23, 59, 59), "17 491230235959Z", "18 20791231235959Z"},
      // Before 1950 and after 2049 the UTCTime range ends.
      {UtcTime::FromParts(1950, 1, 1, 12, 0, 0), "18 19491231120000Z", "17 800101120000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.FormatIsoTrimmed());
    const std::vector<uint8_t> der = Create(key_.get(), c.at).Der();
    const Der validity = SplitTbs(Der::Parse(der)).validity;
    // Shows a time as its tag byte in hex, a space, then its text.
    auto shown = [](const Der& time) { return Hex(std::span(&time.Whole()[0], 1)) + " " + time.ValueText(); };
    EXPECT_EQ(shown(validity.Child(0)), c.not_before);
    EXPECT_EQ(shown(validity.Child(1)), c.not_after);
  }
}

// The eight random bytes become a positive DER INTEGER in the fewest bytes. Leading zero bytes are
// dropped, and one 0x00 is kept or added when the first remaining byte has its top bit set. So
// 80..01 needs nine value bytes, 00 80 00.. keeps its single leading zero, 00 00 01.. shrinks to
// six bytes, and all zeros become the one byte 00.
TEST_F(RecordSigningTest, SerialNumberIsTheShortestPositiveIntegerOfEightRandomBytes) {
  struct Case {
    std::array<uint8_t, 8> random;
    std::string encoded;
  };
  const Case cases[] = {
      {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}, "0208123456789abcdef0"},
      {{0x80, 0, 0, 0, 0, 0, 0, 1}, "0209008000000000000001"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "020900ffffffffffffffff"},
      {{0, 0, 1, 2, 3, 4, 5, 6}, "0206010203040506"},
      {{0, 0x80, 0, 0, 0, 0, 0, 0}, "02080080000000000000"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "020100"},
  };
  for (const Case& c : cases) {
    // The queued source goes to the next CryptoRandom call, which must be the one Create uses for
    // the serial.
    random_.serials.push_back(c.random);
    const std::vector<uint8_t> der = Create(key_.get(), UtcTime::FromParts(2025, 3, 1)).Der();
    EXPECT_EQ(Hex(SplitTbs(Der::Parse(der)).serial.Whole()), c.encoded);
  }
}

TEST_F(RecordSigningTest, TwoCertificatesForTheSameKeyAndTimeDifferInSerialNumber) {
  // Native() supplies the build's real generator, and a nested ScopedPlatform installs it for the
  // rest of this test.
  platform::Random* native = platform::Native().random;
  if (native == nullptr) GTEST_SKIP() << "no native random generator in this build";
  platform::ScopedPlatform real_random(platform::Platform{.random = native});
  const UtcTime at = UtcTime::FromParts(2025, 3, 1, 10, 0, 0);
  const std::vector<uint8_t> first = Create(key_.get(), at).Der();
  const std::vector<uint8_t> second = Create(key_.get(), at).Der();
  // With real randomness, two certificates for the same key and time must still differ, here in
  // their serial numbers.
  EXPECT_NE(SplitTbs(Der::Parse(first)).serial.WholeBytes(),
            SplitTbs(Der::Parse(second)).serial.WholeBytes());
}

TEST_F(RecordSigningTest, CommonNameCarriesTheMachineName) {
  // The common name is the fixed text with the machine name in parentheses. No machine name takes
  // the fake system's name, an empty one leaves empty parentheses, and UTF-8 and over-long names
  // pass through unchanged.
  const std::string long_name(80, 'M');
  struct Case {
    std::optional<std::string_view> machine;
    std::string common_name;
  };
  const Case cases[] = {
      {"PC-1", "Tamrik Norvane erasure records (PC-1)"},
      {std::nullopt, "Tamrik Norvane erasure records (TESTPC)"},
      {"", "Tamrik Norvane erasure records ()"},
      {"B\xc3\xbcro-PC", "Tamrik Norvane erasure records (B\xc3\xbcro-PC)"},
      // Longer than the X.520 upper bound of 64 characters: no limit applies.
      {long_name, "Tamrik Norvane erasure records (" + long_name + ")"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> der = Create(key_.get(), UtcTime::FromParts(2025, 3, 1), c.machine).Der();
    // The common name is the value of the single attribute in the third RDN.
    const Der common_name = SplitTbs(Der::Parse(der)).subject.Child(2).Child(0).Child(1);
    EXPECT_EQ(common_name.Tag(), 0x0C);
    EXPECT_EQ(common_name.ValueText(), c.common_name);
  }
}

TEST_F(RecordSigningTest, BadArgumentsAndUnusableKeysFail) {
  const UtcTime at = UtcTime::FromParts(2025, 3, 1);
  // Each argument fault throws its own Failure kind: an empty organizational unit gives kArgument,
  // and a null key gives kArgumentMissing.
  try {
    RecordCertificates::CreateSelfSigned(key_.get(), "", at, "PC-1");
    ADD_FAILURE() << "empty organizational unit accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kArgument);
  }
  try {
    RecordCertificates::CreateSelfSigned(nullptr, kOu, at, "PC-1");
    ADD_FAILURE() << "null key accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kArgumentMissing);
  }
  try {
    // A default RecordCertificate is empty. RecordSigningIdentity refuses it with
    // kArgumentMissing, a fixed HResult and a message naming the certificate parameter.
    RecordSigningIdentity identity(RecordCertificate(), RecordSigningKeyStorage::Ephemeral);
    ADD_FAILURE() << "empty certificate accepted";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kArgumentMissing);
    EXPECT_EQ(failure.HResult(), 0x80004003u);
    EXPECT_NE(failure.Message().find("'certificate'"), std::string::npos);
  }

  // A key that cannot sign: an RSA key, and the public half of an EC key.
  openssl::EvpPkeyPtr rsa(EVP_RSA_gen(2048));
  // i2d_PUBKEY encodes only the public half, and d2i_PUBKEY reads it into a new key that has no
  // private part; after that the encoded buffer is freed.
  unsigned char* public_der = nullptr;
  const int public_size = i2d_PUBKEY(key_.get(), &public_der);
  ASSERT_GT(public_size, 0);
  // d2i_PUBKEY advances the pointer it is given, so a copy is passed and public_der stays intact
  // for OPENSSL_free.
  const unsigned char* read = public_der;
  openssl::EvpPkeyPtr public_only(d2i_PUBKEY(nullptr, &read, public_size));
  OPENSSL_free(public_der);
  // An RSA key and an EC key without its private half must both fail as kCryptographic.
  for (EVP_PKEY* key : {rsa.get(), public_only.get()}) {
    try {
      RecordCertificates::CreateSelfSigned(key, kOu, at, "PC-1");
      ADD_FAILURE() << "unusable key accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), FailureKind::kCryptographic);
    }
  }
}

// Checks the signed data field by field, verifies it with OpenSSL's CMS verifier (the
// embedded certificate as the only trust anchor) and checks the ECDSA signature over the
// signed attributes independently.
void ExpectSignedData(const std::vector<uint8_t>& signed_data, std::span<const uint8_t> content,
                      const RecordCertificate& certificate, const std::string& signing_time) {
  const Der info = Der::Parse(signed_data);
  // The ContentInfo holds the signedData OID and an explicit [0] wrapper, whose only child is the
  // SignedData SEQUENCE.
  ASSERT_EQ(info.ChildCount(), 2u);
  EXPECT_EQ(info.Child(0).Oid(), kIdSignedData);
  const std::vector<Der> signed_parts = info.Child(1).Child(0).Children();
  ASSERT_EQ(signed_parts.size(), 5u) << "version, digests, content, certificates, signers; no CRLs";
  // Version 1 is expected for both the SignedData and its SignerInfo.
  EXPECT_EQ(Hex(signed_parts[0].Whole()), "020101");
  ASSERT_EQ(signed_parts[1].ChildCount(), 1u);
  ExpectAlgorithmWithoutParameters(signed_parts[1].Child(0), kSha256);

  const Der encapsulated = signed_parts[2];
  EXPECT_EQ(encapsulated.Child(0).Oid(), kIdData);
  // A second child means the content is attached, as one OCTET STRING inside an explicit [0] that
  // must equal the input bytes.
  ASSERT_EQ(encapsulated.ChildCount(), 2u) << "content attached";
  const Der octets = encapsulated.Child(1).Child(0);
  EXPECT_EQ(octets.Tag(), 0x04);
  EXPECT_EQ(octets.ValueBytes(), std::vector<uint8_t>(content.begin(), content.end()));

  // The certificates field is implicit [0] (0xA0) and holds exactly the one certificate,
  // byte-identical to certificate.Der().
  EXPECT_EQ(signed_parts[3].Tag(), 0xA0);
  ASSERT_EQ(signed_parts[3].ChildCount(), 1u);
  EXPECT_EQ(signed_parts[3].Child(0).WholeBytes(), certificate.Der());

  ASSERT_EQ(signed_parts[4].ChildCount(), 1u);
  // The signer names its certificate by issuer and serial number, and both are compared with the
  // values in the certificate itself.
  const std::vector<Der> signer = signed_parts[4].Child(0).Children();
  ASSERT_EQ(signer.size(), 6u) << "no unsigned attributes";
  EXPECT_EQ(Hex(signer[0].Whole()), "020101");
  const std::vector<uint8_t> certificate_der = certificate.Der();
  const TbsParts tbs = SplitTbs(Der::Parse(certificate_der));
  EXPECT_EQ(signer[1].Child(0).WholeBytes(), tbs.issuer.WholeBytes());
  EXPECT_EQ(signer[1].Child(1).WholeBytes(), tbs.serial.WholeBytes());
  ExpectAlgorithmWithoutParameters(signer[2], kSha256);

  // The signed attributes are implicit [0] with exactly three entries, in this order. The first is
  // the content type, equal to id-data; the second is the signing time, as UTCTime with the
  // expected text; the third is the message digest, equal to SHA-256 of the content.
  const Der attributes = signer[3];
  ASSERT_EQ(attributes.Tag(), 0xA0);
  const std::vector<Der> attribute_list = attributes.Children();
  ASSERT_EQ(attribute_list.size(), 3u);
  EXPECT_EQ(attribute_list[0].Child(0).Oid(), "1.2.840.113549.1.9.3");
  EXPECT_EQ(attribute_list[0].Child(1).Child(0).Oid(), kIdData);
  EXPECT_EQ(attribute_list[1].Child(0).Oid(), "1.2.840.113549.1.9.5");
  const Der time = attribute_list[1].Child(1).Child(0);
  EXPECT_EQ(time.Tag(), 0x17) << "UTCTime";
  EXPECT_EQ(time.ValueText(), signing_time);
  EXPECT_EQ(attribute_list[2].Child(0).Oid(), "1.2.840.113549.1.9.4");
  EXPECT_EQ(attribute_list[2].Child(1).Child(0).ValueBytes(), Sha(EVP_sha256(), content));

  ExpectAlgorithmWithoutParameters(signer[4], kEcdsaWithSha256);
  const Der signature = signer[5];
  ASSERT_EQ(signature.Tag(), 0x04);
  // The signature OCTET STRING holds a DER SEQUENCE of the two integers r and s.
  const Der r_s = Der::Parse(signature.Value());
  ASSERT_EQ(r_s.ChildCount(), 2u);

  // The signature covers the signed attributes encoded as a SET OF (tag 0x31).
  std::vector<uint8_t> signed_bytes = attributes.WholeBytes();
  // The attributes are stored under the implicit [0] tag but signed as a SET OF, so only the first
  // byte is swapped to 0x31; the length and contents stay the same.
  signed_bytes[0] = 0x31;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Verification uses the public part of the certificate's key, with SHA-256 over the re-tagged
  // bytes.
  ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr,
                                 certificate.PrivateKey()), 1);
  EXPECT_EQ(EVP_DigestVerify(verify.get(), signature.Value().data(), signature.Value().size(),
                             signed_bytes.data(), signed_bytes.size()), 1);

  // OpenSSL's own verifier, with the embedded certificate as trust anchor and the S/MIME
  // signing purpose it applies by default.
  const unsigned char* read = signed_data.data();
  // d2i_CMS_ContentInfo moves read past the parsed bytes, so a separate pointer is used rather
  // than the vector's own data.
  openssl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &read, static_cast<long>(signed_data.size())));
  ASSERT_NE(cms, nullptr);
  openssl::X509StorePtr store(X509_STORE_new());
  ASSERT_EQ(X509_STORE_add_cert(store.get(), certificate.Certificate()), 1);
  openssl::BioPtr out(BIO_new(BIO_s_mem()));
  // CMS_BINARY keeps the content bytes exactly, without line-end translation, so what CMS_verify
  // writes to out can be compared with the input as is.
  EXPECT_EQ(CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  EXPECT_EQ(std::string(data, static_cast<size_t>(size)),
            std::string(content.begin(), content.end()));
}

TEST_F(RecordSigningTest, SignedDataCarriesTheContentTheCertificateAndThreeAttributes) {
  // The signing time has a fraction of a second, which must not appear in the UTCTime text.
  const UtcTime now = UtcTime::FromParts(2026, 1, 5, 7, 8, 9, 5'000'000);
  const RecordCertificate certificate = Create(key_.get(), now);
  struct Case {
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {"canonical record", R"({"job":{"status":"Success"},"recordId":"00112233-4455-6677-8899-aabbccddeeff"})"},
      {"empty", ""},
      // Bytes pass unchanged: no line-end translation of any kind.
      {"line ends and zero", std::string("a\nb\r\nc\rd\0e", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new identity is built for each case from the same certificate.
    const RecordSigningIdentity identity(certificate, RecordSigningKeyStorage::Ephemeral);
    const std::vector<uint8_t> signed_data = RecordCms::Sign(Bytes(c.content), identity, now);
    ExpectSignedData(signed_data, Bytes(c.content), certificate, "260105070809Z");
  }
}

TEST_F(RecordSigningTest, EveryKeyStorageKindCarriesTheOneSelfSignedCertificate) {
  const UtcTime now = UtcTime::FromParts(2025, 3, 1, 10, 0, 0);
  const RecordCertificate certificate = Create(key_.get(), now);
  // WithChain, Ephemeral and the raw value 0 must all embed just the one self-signed certificate
  // and verify the same way.
  for (RecordSigningKeyStorage storage :
       {RecordSigningKeyStorage::WithChain, RecordSigningKeyStorage::Ephemeral,
        static_cast<RecordSigningKeyStorage>(0)}) {
    SCOPED_TRACE(static_cast<int>(storage));
    const std::vector<uint8_t> signed_data =
        RecordCms::Sign(Bytes("{}"), RecordSigningIdentity(certificate, storage), now);
    ExpectSignedData(signed_data, Bytes("{}"), certificate, "250301100000Z");
  }
}

// Signing times inside the UTCTime range are written with two-digit years and without their
// fraction. A time one second outside the range at either end makes Sign throw kCryptographic.
TEST_F(RecordSigningTest, SigningTimeMustFitUtcTime) {
  const RecordCertificate certificate = Create(key_.get(), UtcTime::FromParts(2025, 3, 1));
  const RecordSigningIdentity identity(certificate, RecordSigningKeyStorage::Ephemeral);
  struct Case {
    UtcTime time;
    std::optional<std::string> written;  // none: a cryptographic failure
  };
  const Case cases[] = {
      {UtcTime::FromParts(2049, 12, 31, 23, 59, 59, 9'999'999), "491231235959Z"},
      {UtcTime::FromParts(1950, 1, 1, 0, 0, 0), "500101000000Z"},
      {UtcTime::FromParts(2050, 1, 1, 0, 0, 0), std::nullopt},
      {UtcTime::FromParts(1949, 12, 31, 23, 59, 59), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time.FormatIsoTrimmed());
    if (c.written.has_value()) {
      ExpectSignedData(RecordCms::Sign(Bytes("{}"), identity, c.time), Bytes("{}"), certificate,
                       *c.written);
      continue;
    }
    try {
      RecordCms::Sign(Bytes("{}"), identity, c.time);
      ADD_FAILURE() << "signing time accepted";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), FailureKind::kCryptographic);
    }
  }
}

// Each curve's key certifies itself with its own curve OID in the subject public key info, and its
// signature must pass every check in ExpectSignedData.
TEST_F(RecordSigningTest, KeysOnEveryNamedCurveSignAndVerify) {
  const UtcTime now = UtcTime::FromParts(2025, 3, 1, 10, 0, 0);
  struct Case {
    const char* curve;
    const char* oid;
  };
  for (const Case& c : {Case{"P-256", "1.2.840.10045.3.1.7"}, Case{"P-384", "1.3.132.0.34"},
                        Case{"P-521", "1.3.132.0.35"}}) {
    SCOPED_TRACE(c.curve);
    openssl::EvpPkeyPtr key = MakeKey(c.curve);
    const RecordCertificate certificate = Create(key.get(), now);
    const std::vector<uint8_t> der = certificate.Der();
    EXPECT_EQ(SplitTbs(Der::Parse(der)).spki.Child(0).Child(1).Oid(), c.oid);
    const std::vector<uint8_t> signed_data = RecordCms::Sign(
        Bytes("[1,2]"), RecordSigningIdentity(certificate, RecordSigningKeyStorage::Ephemeral), now);
    ExpectSignedData(signed_data, Bytes("[1,2]"), certificate, "250301100000Z");
  }
}

}  // namespace
}  // namespace tmnv
