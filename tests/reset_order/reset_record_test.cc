#include "reset_order/reset_record.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/guid.h"
#include "erasure_records/erasure_record_serializer.h"
#include "erasure_records/openssl_handles.h"
#include "reset_order/record_key.h"
#include "support/fake_platform.h"
#include "support/record_fixture.h"

namespace tmnv {
namespace {

using Bytes = std::vector<uint8_t>;

ErasureRecord GoldenTemplate() {
  return ErasureRecordSerializer::Deserialize(testing::RecordTemplateFixture());
}

// ---- Keys made here, for the tests only --------------------------------------------------

openssl::EvpPkeyPtr NewKey(const char* curve = "P-256") {
  openssl::EvpPkeyPtr key(EVP_EC_gen(curve));
  if (key == nullptr) throw std::runtime_error("no key");
  return key;
}

Bytes Pkcs8(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(key), PKCS8_PRIV_KEY_INFO_free);
  if (info == nullptr) throw std::runtime_error("no PKCS #8");
  unsigned char* der = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (size <= 0) throw std::runtime_error("no PKCS #8 DER");
  Bytes bytes(der, der + size);
  OPENSSL_free(der);
  return bytes;
}

// The DER that an encoding function writes into a memory BIO.
Bytes FromBio(const std::function<int(BIO*)>& write) {
  openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (write(bio.get()) != 1) throw std::runtime_error("encoding failed");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return Bytes(data, data + size);
}

std::string Base64(const Bytes& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                   static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(size));
  return text;
}

std::string Base64Of(EVP_PKEY* key) { return Base64(Pkcs8(key)); }

// ---- Completion ------------------------------------------------------------------------------

const UtcTime kStarted = UtcTime::FromParts(2026, 3, 1, 14, 30, 0, 1'234'567);
const UtcTime kEnded = UtcTime::FromParts(2026, 3, 1, 15, 45, 10);
const UtcTime kPrepared = UtcTime::FromParts(2026, 3, 1, 14, 5, 9);

ResetJob Order() {
  ResetJob job;
  job.CreatedUtc = kPrepared;
  job.ComputerName = "PC-7";
  job.WindowsBefore = "Windows 11 Pro 23H2";
  job.ResetMethod = "Windows reset";
  job.Authorization = "Ticket 4711";
  return job;
}

struct CompletionCase {
  std::string name;
  // outcome
  bool completed;
  std::vector<std::string> errors;
  bool is_ssd;
  std::optional<std::string> trim;
  std::optional<std::string> volume;
  std::optional<std::string> file_system;
  std::optional<int64_t> size;
  // order
  std::optional<std::string> windows_before;
  std::optional<std::string> reset_method;
  std::optional<std::string> authorization;
  // expected
  RecordStatus status;
  bool clean;
  std::optional<std::string> record_volume;
  std::optional<std::string> record_windows_before;
};

TEST(ResetRecordTest, CompleteFillsJobTargetAndResetFromTheOutcomeAndOrder) {
  const std::optional<std::string> none;
  const CompletionCase cases[] = {
      {"clean HDD, an HDD ignores the outcome's trim", true, {}, false, "FileLevel", "C:\\",
       "NTFS", int64_t{256060514304}, "Windows 10 Pro", "Windows reset", "Ticket 4711",
       RecordStatus::Success, true, "C:", "Windows 10 Pro"},
      {"completed with two errors on an SSD", true, {"e1", "e2"}, true, "FileLevel",
       "C:\\\\", "NTFS", int64_t{1} << 40, "", "", none,
       RecordStatus::Warning, false, "C:", none},
      {"not completed (dry run) on an SSD without trim", false, {}, true, none, "C:\\", none,
       std::nullopt, none, none, none, RecordStatus::Error, false, "C:", none},
      {"not completed with an error, no volume", false, {"Volume gone"}, false, none, none,
       "NTFS", int64_t{4096}, "W", "R", "A", RecordStatus::Error, false, none, "W"},
      {"empty volume", true, {}, true, "DeleteNotification", "", "exFAT", int64_t{0}, "W",
       "R", none, RecordStatus::Success, true, none, "W"},
      {"a volume of backslashes only stays an empty text", true, {}, false, none, "\\\\", "NTFS",
       int64_t{1}, "W", "R", none, RecordStatus::Success, true, "", "W"},
      {"only backslashes are trimmed", true, {}, false, none, "D:/", "NTFS", int64_t{1}, "W",
       "R", none, RecordStatus::Success, true, "D:/", "W"},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ErasureRecord record = GoldenTemplate();
    ResetJob job = Order();
    job.WindowsBefore = c.windows_before;
    job.ResetMethod = c.reset_method;
    job.Authorization = c.authorization;
    const std::vector<std::string> errors = c.errors;
    const ResetOutcome outcome(kStarted, kEnded, c.completed, c.volume, c.file_system, c.size,
                               c.is_ssd, 1048576, errors, c.trim);

    EXPECT_EQ(&ResetRecord::Complete(record, job, outcome), &record);

    EXPECT_EQ(record.job.started_utc, kStarted);
    EXPECT_EQ(record.job.ended_utc, kEnded);
    EXPECT_EQ(record.job.status, c.status);

    RecordTarget target;  // every member not set here stays at its default (null)
    target.kind = RecordTargetKind::FreeSpace;
    target.media_type = c.is_ssd ? RecordMediaType::SSD : RecordMediaType::HDD;
    target.partition = RecordPartition{.offset_bytes = std::nullopt,
                                       .size_bytes = c.size,
                                       .file_system = c.file_system,
                                       .volume = c.record_volume};
    target.result = c.clean ? RecordTargetResult::Success : RecordTargetResult::Failed;
    target.bytes_written = 1048576;
    for (const std::string& text : c.errors) target.errors.push_back(RecordError{{}, text});
    // Only a run that completed without an error claims the overwrite; the notes table below
    // has the texts.
    target.verification = RecordVerification{
        VerificationMethod::CompletionStatus,
        c.clean ? VerificationResult::Passed : VerificationResult::Failed,
        ResetRecord::VerificationNote(c.clean)};
    ASSERT_EQ(record.targets.size(), 1u);
    EXPECT_EQ(record.targets[0], target);

    RecordReset reset;
    reset.method = c.reset_method;
    reset.windows_before = c.record_windows_before;
    reset.prepared_utc = kPrepared;
    reset.trim = c.is_ssd ? c.trim : std::nullopt;
    reset.note = ResetRecord::ResetNote(c.is_ssd, c.clean, c.trim.has_value());
    reset.authorization = c.authorization;
    EXPECT_EQ(record.reset, reset);
  }
}

TEST(ResetRecordTest, FixedTextsAreExact) {
  EXPECT_EQ(ResetRecord::VerificationNote().size(), 116u);
  EXPECT_EQ(ResetRecord::VerificationNote(),
            "Write completion verified: every write finished without an error reported by the "
            "device. The data was not read back.");
  EXPECT_EQ(ResetRecord::ResetNote(false).size(), 262u);
  EXPECT_EQ(ResetRecord::ResetNote(true).size(), 494u);
  EXPECT_EQ(ResetRecord::ResetNote(false),
            "Windows was reset (\"Remove everything\") and the free space of the new Windows "
            "volume, including cluster tips and free file system records, was overwritten in "
            "WinRE. NIST SP 800-88: a logical sanitization of the free space, not a sanitization "
            "of the whole medium.");
  EXPECT_EQ(ResetRecord::ResetNote(true),
            ResetRecord::ResetNote(false) +
                " On an SSD, overwriting free space is no NIST sanitization (Clear or Purge): "
                "cells the controller keeps in reserve are not reached. The overwritten clusters "
                "were released with TRIM; whether the SSD then erases them is up to the SSD.");
  EXPECT_EQ(ResetRecord::kCertificateUnit, "Ephemeral key, reset for sale");
  EXPECT_EQ(ResetRecord::kNoKeyMessage, "The order has no key for the record.");
}

// The notes say the free space was overwritten, written without an error and released with
// TRIM only for a run that did so.
TEST(ResetRecordTest, NotesClaimOnlyWhatTheRunDid) {
  const std::string overwritten =
      "Windows was reset (\"Remove everything\") and the free space of the new Windows volume, "
      "including cluster tips and free file system records, was overwritten in WinRE. ";
  const std::string nist =
      "NIST SP 800-88: a logical sanitization of the free space, not a sanitization of the "
      "whole medium.";
  const std::string ssd =
      " On an SSD, overwriting free space is no NIST sanitization (Clear or Purge): cells the "
      "controller keeps in reserve are not reached.";
  const std::string trimmed =
      " The overwritten clusters were released with TRIM; whether the SSD then erases them is "
      "up to the SSD.";
  const std::string writes =
      "Write completion verified: every write finished without an error reported by the "
      "device. ";
  const std::string not_read = "The data was not read back.";
  struct Case {
    std::string name;
    bool completed;
    int64_t bytes;
    bool is_ssd;
    std::optional<std::string> trim;
    std::string reset_note;
    std::string verification_note;
    std::vector<std::string> errors = {};
  };
  const Case cases[] = {
      {"dry run, SSD", false, 0, true, std::nullopt, nist + ssd, not_read},
      {"volume not available, HDD", false, 0, false, std::nullopt, nist, not_read},
      {"completed, nothing overwritten, SSD", true, 0, true, "DeleteNotification", nist + ssd,
       not_read},
      {"full work, HDD", true, 4096, false, std::nullopt, overwritten + nist,
       writes + not_read},
      {"full work, SSD with TRIM", true, 4096, true, "FileLevel",
       overwritten + nist + ssd + trimmed, writes + not_read},
      {"full work, SSD without TRIM", true, 4096, true, std::nullopt, overwritten + nist + ssd,
       writes + not_read},
      {"stopped halfway, SSD with TRIM", true, 4096, true, "FileLevel", nist + ssd, not_read,
       {"The run was stopped by signal SIGTERM"}},
      {"work with an error, HDD", true, 4096, false, std::nullopt, nist, not_read,
       {"A fill file could not be written"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErasureRecord record = GoldenTemplate();
    const ResetOutcome outcome(kStarted, kEnded, c.completed, "C:\\", "NTFS", 1, c.is_ssd,
                               c.bytes, c.errors, c.trim);
    ResetRecord::Complete(record, Order(), outcome);
    EXPECT_EQ(record.reset->note, c.reset_note);
    EXPECT_EQ(record.targets[0]->verification->note, c.verification_note);
  }
}

TEST(ResetRecordTest, CompleteLeavesEverythingElseOfTheTemplateAlone) {
  const ErasureRecord golden = GoldenTemplate();
  ASSERT_EQ(golden.targets.size(), 3u);
  ASSERT_TRUE(golden.reset.has_value());
  ErasureRecord record = golden;
  const std::vector<std::string> errors;
  const ResetOutcome outcome(kStarted, kEnded, true, "C:\\", "NTFS", 1, true, 2, errors,
                             "FileLevel");
  ResetRecord::Complete(record, Order(), outcome);
  ASSERT_EQ(record.targets.size(), 1u);
  EXPECT_EQ(record.targets[0]->kind, RecordTargetKind::FreeSpace);

  // Put back what completion owns; what remains must be the template as read.
  record.job.started_utc = golden.job.started_utc;
  record.job.ended_utc = golden.job.ended_utc;
  record.job.status = golden.job.status;
  record.targets = golden.targets;
  record.reset = golden.reset;
  EXPECT_EQ(record, golden);
}

// Canonical JSON writes numbers as doubles: an integer beyond 2^53 in magnitude would be
// stored changed, so completion refuses it and names the member; 2^53 itself is stored exactly.
constexpr int64_t kExact = int64_t{1} << 53;

TEST(ResetRecordTest, IntegersBeyondTwoToThe53CannotBeWritten) {
  struct Case {
    std::string name;
    std::function<void(ErasureRecord&)> set_template;
    std::optional<int64_t> volume_size;
    int64_t bytes_written;
    std::string member;  // empty: completes and reads back unchanged
  };
  const auto items_list = [](std::optional<int64_t> size) {
    return [size](ErasureRecord& r) {
      RecordItem first;
      first.name = "a";
      first.size_bytes = 1;
      RecordItem second;
      second.name = "b";
      second.size_bytes = size;
      r.items = RecordItems::List({first, second});
    };
  };
  const Case cases[] = {
      {"sequence 2^53", [](ErasureRecord& r) { r.sequence = kExact; }, 1, 0, ""},
      {"sequence -2^53", [](ErasureRecord& r) { r.sequence = -kExact; }, 1, 0, ""},
      {"sequence 2^53 + 1", [](ErasureRecord& r) { r.sequence = kExact + 1; }, 1, 0,
       "$.sequence"},
      {"sequence -2^53 - 1", [](ErasureRecord& r) { r.sequence = -kExact - 1; }, 1, 0,
       "$.sequence"},
      {"sequence int64 max",
       [](ErasureRecord& r) { r.sequence = std::numeric_limits<int64_t>::max(); }, 1, 0,
       "$.sequence"},
      {"item count 2^53",
       [](ErasureRecord& r) { r.items = RecordItems::Summary(kExact, std::nullopt, std::nullopt); },
       1, 0, ""},
      {"item count 2^53 + 1",
       [](ErasureRecord& r) {
         r.items = RecordItems::Summary(kExact + 1, std::nullopt, std::nullopt);
       },
       1, 0, "$.items.count"},
      {"item size 2^53", items_list(kExact), 1, 0, ""},
      {"item size 2^53 + 1", items_list(kExact + 1), 1, 0, "$.items[1].sizeBytes"},
      {"template target capacity is dropped with the target",
       [](ErasureRecord& r) {
         RecordTarget target;
         target.capacity_bytes = std::numeric_limits<int64_t>::max();
         r.targets = {target};
       },
       1, 0, ""},
      {"volume size 2^53 + 1", [](ErasureRecord&) {}, kExact + 1, 0,
       "$.targets[0].partition.sizeBytes"},
      {"bytes written 2^53 + 1", [](ErasureRecord&) {}, 1, kExact + 1,
       "$.targets[0].bytesWritten"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErasureRecord record = GoldenTemplate();
    c.set_template(record);
    const std::vector<std::string> errors;
    const ResetOutcome outcome(kStarted, kEnded, true, "C:\\", "NTFS", c.volume_size, false,
                               c.bytes_written, errors, std::nullopt);
    if (c.member.empty()) {
      ResetRecord::Complete(record, Order(), outcome);
      const Bytes canonical = ErasureRecordSerializer::SerializeCanonical(record);
      ErasureRecord read = ErasureRecordSerializer::Deserialize(
          std::string_view(reinterpret_cast<const char*>(canonical.data()), canonical.size()));
      EXPECT_EQ(read.sequence, record.sequence);
      EXPECT_EQ(read.items, record.items);
      EXPECT_EQ(read.targets, record.targets);
      continue;
    }
    try {
      ResetRecord::Complete(record, Order(), outcome);
      ADD_FAILURE() << "completed";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), FailureKind::kBadJson) << failure.Message();
      EXPECT_NE(failure.Message().find(" for " + c.member + ";"), std::string::npos)
          << failure.Message();
      EXPECT_NE(failure.Message().find("the record cannot be written"), std::string::npos);
    }
  }
}

// The completed sections in the form they are signed, as an independent canonical writer
// gives them.
TEST(ResetRecordTest, CompletedSectionsInCanonicalForm) {
  ErasureRecord record = GoldenTemplate();
  ResetJob job = Order();
  job.WindowsBefore = std::nullopt;
  job.Authorization = std::nullopt;
  const std::vector<std::string> errors{"e1", "e2"};
  const ResetOutcome outcome(kStarted, kEnded, true, "C:\\", "NTFS", 256060514304, true,
                             1048576, errors, "FileLevel");
  const Bytes bytes =
      ErasureRecordSerializer::SerializeCanonical(ResetRecord::Complete(record, job, outcome));
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(
      text.find(
          R"("job":{"classification":"High","endedUtc":"2026-03-01T15:45:10Z","startedUtc":"2026-03-01T14:30:00Z","status":"Warning","type":"ResetForSale"})"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"("targets":[{"assetTag":null,"busType":null,"bytesWritten":1048576,"capacityBytes":null,"disposition":null,"errors":[{"code":null,"message":"e1"},{"code":null,"message":"e2"}],"firmware":null,"kind":"FreeSpace","logicalSectorSize":null,"manufacturer":null,"mediaType":"SSD","method":null,"model":null,"partition":{"fileSystem":"NTFS","offsetBytes":null,"sizeBytes":256060514304,"volume":"C:"},"result":"Failed","serialNumber":null,"verification":{"method":"CompletionStatus","note":"The data was not read back.","result":"Failed"}}])"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"("reset":{"authorization":null,"method":"Windows reset","note":"NIST SP 800-88: a logical sanitization of the free space, not a sanitization of the whole medium. On an SSD, overwriting free space is no NIST sanitization (Clear or Purge): cells the controller keeps in reserve are not reached.","preparedUtc":"2026-03-01T14:05:09Z","trim":"FileLevel","windowsBefore":null})"),
      std::string::npos)
      << text;
}

// ---- File name -------------------------------------------------------------------------------

TEST(ResetRecordTest, FileNameIsTheStartAndTheRecordIdentifier) {
  struct Case {
    UtcTime started;
    std::string id;
    std::string name;
  };
  const Case cases[] = {
      {UtcTime::FromParts(2026, 1, 5, 7, 8, 9), "00112233-4455-6677-8899-aabbccddeeff",
       "ErasureRecord_20260105_070809_00112233445566778899aabbccddeeff.tmnv"},
      // The fraction of a second is dropped, not rounded; an upper-case identifier is written
      // in lower case.
      {UtcTime::FromParts(2025, 12, 31, 23, 59, 59, 9'999'999),
       "A0B1C2D3-E4F5-0617-2839-4A5B6C7D8E9F",
       "ErasureRecord_20251231_235959_a0b1c2d3e4f5061728394a5b6c7d8e9f.tmnv"},
  };
  for (const Case& c : cases) {
    ErasureRecord record;
    record.job.started_utc = c.started;
    record.record_id = *Guid::ParseHyphenated(c.id);
    EXPECT_EQ(ResetRecord::FileName(record), c.name);
  }

  // After completion the name carries the run's start and the template's identifier.
  ErasureRecord record = GoldenTemplate();
  const std::vector<std::string> errors;
  ResetRecord::Complete(record, Order(),
                        ResetOutcome(kStarted, kEnded, true, "C:\\", "NTFS", 1, false, 0, errors,
                                     std::nullopt));
  EXPECT_EQ(ResetRecord::FileName(record),
            "ErasureRecord_20260301_143000_00112233445566778899aabbccddeeff.tmnv");
}

// ---- Signing ---------------------------------------------------------------------------------

class ResetRecordSignTest : public ::testing::Test {
 protected:
  ResetRecordSignTest() {
    platform_.system.computer_name = "TESTPC";
    const ResetOutcome outcome(kStarted, kEnded, true, "C:\\", "NTFS", 1 << 30, true, 4096,
                               errors_, "FileLevel");
    ResetRecord::Complete(record_, job_, outcome);
  }

  ResetJob JobWithKey(std::optional<std::string> key) const {
    ResetJob job = job_;
    job.RecordKey = std::move(key);
    return job;
  }

  testing::FakePlatform platform_;
  std::vector<std::string> errors_;
  ResetJob job_ = Order();
  ErasureRecord record_ = GoldenTemplate();
  openssl::EvpPkeyPtr key_ = NewKey();
};

std::string NameEntry(X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "<none>";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

struct Verified {
  Bytes content;
  openssl::X509Ptr certificate;
  std::string signing_time;  // the UTCTime text of the signed attribute
};

// Verifies the signed data with OpenSSL, the embedded certificate as its only trust anchor,
// and returns what it carries.
Verified VerifySignedData(const Bytes& signed_data) {
  Verified out;
  const unsigned char* read = signed_data.data();
  openssl::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &read, static_cast<long>(signed_data.size())));
  EXPECT_NE(cms, nullptr);
  if (cms == nullptr) return out;
  EXPECT_EQ(read, signed_data.data() + signed_data.size()) << "bytes after the signed data";

  STACK_OF(X509)* certificates = CMS_get1_certs(cms.get());
  EXPECT_EQ(sk_X509_num(certificates), 1) << "the certificate alone";
  if (sk_X509_num(certificates) >= 1) {
    X509* first = sk_X509_value(certificates, 0);
    X509_up_ref(first);
    out.certificate.reset(first);
  }
  sk_X509_pop_free(certificates, X509_free);
  if (out.certificate == nullptr) return out;

  openssl::X509StorePtr store(X509_STORE_new());
  EXPECT_EQ(X509_STORE_add_cert(store.get(), out.certificate.get()), 1);
  openssl::BioPtr content(BIO_new(BIO_s_mem()));
  EXPECT_EQ(CMS_verify(cms.get(), nullptr, store.get(), nullptr, content.get(), CMS_BINARY), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(content.get(), &data);
  out.content.assign(data, data + size);

  CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  const int at = CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1);
  EXPECT_GE(at, 0);
  if (at >= 0) {
    const ASN1_TYPE* time = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(signer, at), 0);
    EXPECT_EQ(time->type, V_ASN1_UTCTIME);
    out.signing_time.assign(reinterpret_cast<const char*>(time->value.utctime->data),
                            static_cast<size_t>(time->value.utctime->length));
  }
  return out;
}

std::string AsnTimeText(const ASN1_TIME* time) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                     static_cast<size_t>(ASN1_STRING_length(time)));
}

TEST_F(ResetRecordSignTest, SignedDataVerifiesAndCarriesTheCanonicalRecord) {
  const UtcTime now = UtcTime::FromParts(2026, 3, 1, 15, 45, 12, 5'000'000);
  const ErasureRecord before = record_;
  const ResetJob job = JobWithKey(Base64Of(key_.get()));
  const Bytes canonical = ErasureRecordSerializer::SerializeCanonical(record_);

  const Bytes first = ResetRecord::Sign(record_, job, now);
  EXPECT_EQ(record_, before) << "signing does not change the record";
  const Verified verified = VerifySignedData(first);
  ASSERT_NE(verified.certificate, nullptr);
  EXPECT_EQ(verified.content, canonical);
  EXPECT_EQ(verified.signing_time, "260301154512Z");

  X509* certificate = verified.certificate.get();
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate), key_.get()), 1) << "the order's key";
  X509_NAME* subject = X509_get_subject_name(certificate);
  EXPECT_EQ(NameEntry(subject, NID_organizationalUnitName), "Ephemeral key, reset for sale");
  EXPECT_EQ(NameEntry(subject, NID_commonName), "Tamrik Norvane erasure records (PC-7)");
  // The certificate is made at the signing moment: valid from a day before it.
  EXPECT_EQ(AsnTimeText(X509_get0_notBefore(certificate)), "260228154512Z");

  // Another signing of the same record: new serial number and signature, the same content.
  const Bytes second = ResetRecord::Sign(record_, job, now);
  EXPECT_NE(second, first);
  const Verified again = VerifySignedData(second);
  EXPECT_EQ(again.content, canonical);
  ASSERT_NE(again.certificate, nullptr);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(again.certificate.get()),
                             X509_get0_serialNumber(certificate)),
            0);
}

TEST_F(ResetRecordSignTest, AnOrderWithoutComputerNameSignsForTheRunningComputer) {
  ResetJob job = JobWithKey(Base64Of(key_.get()));
  job.ComputerName = std::nullopt;
  const Verified verified =
      VerifySignedData(ResetRecord::Sign(record_, job, UtcTime::FromParts(2026, 3, 1)));
  ASSERT_NE(verified.certificate, nullptr);
  EXPECT_EQ(NameEntry(X509_get_subject_name(verified.certificate.get()), NID_commonName),
            "Tamrik Norvane erasure records (TESTPC)");
}

// Key forms that must sign: what an installation may plausibly hand over.
TEST_F(ResetRecordSignTest, AcceptedKeyForms) {
  struct Case {
    std::string name;
    std::string base64;
    openssl::EvpPkeyPtr key;  // the key the certificate must carry
  };
  std::vector<Case> cases;

  std::string wrapped;  // line breaks every 64 characters, blanks and tabs around them
  const std::string plain = Base64Of(key_.get());
  for (size_t at = 0; at < plain.size(); at += 64) wrapped += plain.substr(at, 64) + " \r\n\t";
  cases.push_back({"wrapped Base64", " " + wrapped, NewKey()});
  EVP_PKEY_up_ref(key_.get());
  cases.back().key.reset(key_.get());

  Bytes trailing = Pkcs8(key_.get());
  trailing.insert(trailing.end(), {0x00, 0x05, 0xFF, 0x30});
  cases.push_back({"bytes after the key structure", Base64(trailing), nullptr});
  EVP_PKEY_up_ref(key_.get());
  cases.back().key.reset(key_.get());

  openssl::EvpPkeyPtr compressed = NewKey();
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed.get(),
                                           OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           "compressed"),
            1);
  cases.push_back({"compressed public point", Base64Of(compressed.get()), std::move(compressed)});

  openssl::EvpPkeyPtr without_public = NewKey();
  ASSERT_EQ(EVP_PKEY_set_int_param(without_public.get(), OSSL_PKEY_PARAM_EC_INCLUDE_PUBLIC, 0),
            1);
  const std::string without_public_text = Base64Of(without_public.get());
  ASSERT_LT(without_public_text.size(), Base64Of(key_.get()).size());
  cases.push_back({"no public point", without_public_text, std::move(without_public)});

  openssl::EvpPkeyPtr p384 = NewKey("P-384");
  cases.push_back({"P-384", Base64Of(p384.get()), std::move(p384)});
  openssl::EvpPkeyPtr p521 = NewKey("P-521");
  cases.push_back({"P-521", Base64Of(p521.get()), std::move(p521)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verified verified = VerifySignedData(
        ResetRecord::Sign(record_, JobWithKey(c.base64), UtcTime::FromParts(2026, 3, 1)));
    ASSERT_NE(verified.certificate, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(verified.certificate.get()), c.key.get()), 1);
    // The point is written uncompressed whatever form the key held it in.
    const unsigned char* point_data = nullptr;
    int point_size = 0;
    ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, &point_data, &point_size, nullptr,
                                     X509_get_X509_PUBKEY(verified.certificate.get())),
              1);
    ASSERT_GT(point_size, 0);
    EXPECT_EQ(point_data[0], 0x04) << "uncompressed point";
  }
}

struct KeyFailure {
  std::string name;
  std::optional<std::string> key;
  FailureKind kind;
  std::string message;  // the exact message, or empty when only the kind is fixed
};

TEST_F(ResetRecordSignTest, KeysThatCannotSignFailWithTheirKind) {
  const std::string good = Base64Of(key_.get());

  openssl::EvpPkeyPtr rsa(EVP_RSA_gen(2048));
  const Bytes sec1 = FromBio([&](BIO* bio) { return i2d_PrivateKey_bio(bio, key_.get()); });
  const Bytes encrypted = FromBio([&](BIO* bio) {
    return i2d_PKCS8PrivateKey_bio(bio, key_.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                   const_cast<char*>("password"));
  });
  openssl::EvpPkeyPtr explicit_curve = NewKey();
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(explicit_curve.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                           OSSL_PKEY_EC_ENCODING_EXPLICIT),
            1);
  // The private scalar of one key with the public point of another: the point is the last 65
  // bytes of a P-256 key written by OpenSSL.
  Bytes spliced = Pkcs8(key_.get());
  const Bytes other = Pkcs8(NewKey().get());
  ASSERT_EQ(spliced.size(), other.size());
  std::copy(other.end() - 65, other.end(), spliced.end() - 65);
  ASSERT_EQ(spliced[spliced.size() - 65], 0x04);

  const std::string no_key = "The order has no key for the record.";
  const std::string not_base64 = "The record key is not valid Base64 text.";
  const KeyFailure cases[] = {
      {"no key", std::nullopt, FailureKind::kInvalidOperation, no_key},
      {"empty key", "", FailureKind::kInvalidOperation, no_key},
      {"not Base64", "not base64!", FailureKind::kBadFormat, not_base64},
      {"padding missing", good.substr(0, good.size() - 1), FailureKind::kBadFormat, not_base64},
      {"PEM text", "-----BEGIN PRIVATE KEY-----\n" + good + "\n-----END PRIVATE KEY-----",
       FailureKind::kBadFormat, not_base64},
      {"blanks only: no bytes", "   ", FailureKind::kCryptographic, ""},
      {"garbage DER", Base64(Bytes{0x30, 0x03, 0x02, 0x01, 0x00, 0x01, 0x02, 0x03}),
       FailureKind::kCryptographic, ""},
      {"RSA PKCS #8", Base64Of(rsa.get()), FailureKind::kCryptographic,
       "The record key is not an elliptic-curve key"},
      {"bare SEC1 key", Base64(sec1), FailureKind::kCryptographic, ""},
      {"encrypted PKCS #8", Base64(encrypted), FailureKind::kCryptographic, ""},
      {"explicit curve parameters", Base64Of(explicit_curve.get()), FailureKind::kCryptographic,
       "The record key does not name its curve"},
      {"public part of another key", Base64(spliced), FailureKind::kCryptographic, ""},
  };
  std::vector<KeyFailure> all(std::begin(cases), std::end(cases));
  // Named curves other than P-256, P-384 and P-521: short, binary, or not used by Windows.
  for (const char* curve : {"secp112r1", "secp160r1", "sect163k1", "prime192v1", "secp256k1",
                            "brainpoolP256r1"}) {
    all.push_back({curve, Base64Of(NewKey(curve).get()), FailureKind::kCryptographic,
                   "The record key is not on one of the curves P-256, P-384 and P-521"});
  }
  const ErasureRecord before = record_;
  for (const KeyFailure& c : all) {
    SCOPED_TRACE(c.name);
    try {
      ResetRecord::Sign(record_, JobWithKey(c.key), UtcTime::FromParts(2026, 3, 1));
      ADD_FAILURE() << "signed";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Kind(), c.kind) << failure.Message();
      EXPECT_EQ(failure.HResult(), DefaultHResult(c.kind));
      if (!c.message.empty()) {
        EXPECT_EQ(failure.Message(), c.message);
      }
      // The key never shows in a failure text.
      if (c.key && c.key->size() >= 16) {
        EXPECT_EQ(failure.Message().find(c.key->substr(c.key->size() / 2, 8)), std::string::npos)
            << failure.Message();
      }
    }
    EXPECT_EQ(record_, before);
  }
  EXPECT_EQ(DefaultHResult(FailureKind::kInvalidOperation), 0x80131509u);
  EXPECT_EQ(DefaultHResult(FailureKind::kBadFormat), 0x80131537u);
}

TEST_F(ResetRecordSignTest, ANullResetMethodCompletesButCannotBeSigned) {
  ResetJob job = JobWithKey(Base64Of(key_.get()));
  job.ResetMethod = std::nullopt;
  ErasureRecord record = GoldenTemplate();
  const ResetOutcome outcome(kStarted, kEnded, true, "C:\\", "NTFS", 1, false, 0, errors_,
                             std::nullopt);
  ResetRecord::Complete(record, job, outcome);
  ASSERT_TRUE(record.reset.has_value());
  EXPECT_EQ(record.reset->method, std::nullopt);
  try {
    ResetRecord::Sign(record, job, UtcTime::FromParts(2026, 3, 1));
    ADD_FAILURE() << "signed";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Kind(), FailureKind::kBadJson) << failure.Message();
  }
}

// ---- Base64 of the record key ------------------------------------------------------------------

TEST(RecordKeyTest, DecodeBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // none: not Base64
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {" Q Q\r\n=\t= ", "A"},
      {"QUJD\nRA==\n", "ABCD"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"QQ=", std::nullopt},        // not a multiple of four
      {"QUJ", std::nullopt},
      {"Q===", std::nullopt},       // padding in the second place
      {"====", std::nullopt},
      {"QQ==QQ==", std::nullopt},   // padding before the end
      {"QQ=A", std::nullopt},
      {"QUJD\v", std::nullopt},     // only blanks, tabs and line breaks are ignored
      {"QUJ-", std::nullopt},       // the URL alphabet is not standard Base64
      {"QUJ_", std::nullopt},
      {std::string("QU\0D", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SecretBytes> decoded = DecodeBase64(c.text);
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
    if (decoded) {
      EXPECT_EQ(std::string(decoded->Bytes().begin(), decoded->Bytes().end()), *c.bytes);
    }
  }
}

}  // namespace
}  // namespace tmnv
