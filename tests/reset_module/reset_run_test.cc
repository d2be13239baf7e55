#include "reset_module/reset_run.h"

#include <algorithm>
#include <csignal>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/win_path.h"
#include "module_log/module_log.h"
#include "platform/platform.h"
#include "platform/stop_request.h"
#include "reset_module/reset_target.h"
#include "support/fake_network.h"
#include "support/fake_platform.h"
#include "support/fake_processes.h"
#include "support/fake_volumes.h"
#include "support/file_system_wrapper.h"
#include "support/record_fixture.h"
#include "support/signed_records.h"

namespace tmnv {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeFileSystem;
using testing::FakeNetwork;
using testing::FakePlatform;
using testing::FakeProcesses;
using testing::FsOp;
using Json = nlohmann::ordered_json;

constexpr char kFolder[] = "X:\\Sources\\Recovery\\Tools\\";
constexpr char kOrderPath[] = "X:\\Sources\\Recovery\\Tools\\reset-job.json";
constexpr char kFallback[] = "C:\\Recovery\\OEM\\TmNorvane-Nachweis";
constexpr char kFallbackLog[] = "C:\\Recovery\\OEM\\TmNorvane-Nachweis\\reset.log";
constexpr char kUsb[] = "E:\\Evidence";
constexpr char kUsbRunFolder[] = "E:\\Evidence\\TMNV-Logs\\PC-7_20260302_091504";
constexpr char kRecordName[] = "ErasureRecord_20260302_091504_00112233445566778899aabbccddeeff.tmnv";
constexpr char kVersionLine[] = "INFO  Tamrik Norvane reset module 1.0.0.0, Windows volume C:\\";
constexpr char kPassword[] = "pw-5ecret-Share";
constexpr char kShareUser[] = "svc-evidence-user";
constexpr char kAuthorization[] = "Ticket 4711 signed by the installation";
const UtcTime kStart = UtcTime::FromParts(2026, 3, 2, 9, 15, 4, 7'312'000);

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Every path handed to the file system.
std::vector<std::string> CalledPaths(const FakeFileSystem& files) {
  std::vector<std::string> paths;
  for (const std::string& call : files.Calls()) paths.push_back(call.substr(call.find(' ') + 1));
  return paths;
}

class ResetRunTest : public ::testing::Test {
 protected:
  ResetRunTest()
      : fake_(platform::Platform{.network = &network_, .processes = &processes_}),
        key_(testing::NewRecordKey()) {
    for (const char* root : {"C:\\", "D:\\", "E:\\", "X:\\"}) fake_.files.AddRoot(root);
    fake_.clock.Set(kStart);
  }

  // A complete order: evidence to the USB folder, a share with its secrets beside it, the
  // record template, an authorization and a key.
  Json FullOrder() const {
    return Json{{"version", 1},
                {"jobId", "A-1042"},
                {"createdUtc", "2026-03-01T16:05:09+02:00"},
                {"computerName", "PC-7"},
                {"windowsBefore", "Windows 11 Pro"},
                {"resetMethod", "Remove everything"},
                {"eraseMethod", 5},
                {"isSsd", false},
                {"target",
                 {{"volumePath", kUsb},
                  {"sharePath", "\\\\nas\\evidence"},
                  {"shareUser", kShareUser},
                  {"sharePassword", kPassword}}},
                {"keepFiles", false},
                {"recordTemplate", testing::RecordTemplateFixture()},
                {"authorization", kAuthorization},
                {"recordKey", key_}};
  }
  void PutOrder(const Json& order) { fake_.files.AddFile(kOrderPath, order.dump()); }

  ResetResult Run(std::optional<std::string> volume = "C:\\", bool dry_run = true) {
    return ResetRun(kFolder, log_, dry_run).Execute(volume);
  }

  // Level and text of every line, without the time stamp.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const std::string& line : log_.Lines()) texts.push_back(line.substr(21));
    return texts;
  }

  // Everything the run wrote: console, log lines and every file.
  std::string Everything() const {
    std::string text = fake_.console.Text() + Joined(log_.Lines());
    for (const std::string& path : fake_.files.AllPaths()) text += fake_.files.Content(path).value_or("");
    return text;
  }

  FakeNetwork network_;
  FakeProcesses processes_;
  FakePlatform fake_;
  ModuleLog log_;
  std::string key_;
};

// A platform whose C: is a small volume the run really erases (the fake volume layer), with
// the fixture's clock; nothing else is there, so the evidence takes the fallback folder.
struct ErasablePlatform {
  testing::FakeVolumes volumes{
      testing::FakeVolumes::Config{.file_system = "FAT32", .capacity = 4 << 20}};
  FakePlatform fake{platform::Platform{.volumes = &volumes}};
  ErasablePlatform() {
    fake.files.AddRoot("C:\\");
    fake.clock.Set(kStart);
  }
};

TEST_F(ResetRunTest, DryRunLeavesLogResultAndRecordInTheUsbRunFolder) {
  PutOrder(FullOrder());
  fake_.files.AddDirectory(kUsb);
  fake_.files.AddFile("C:\\Windows.old\\Windows\\System32\\config\\SAM", "old");

  const ResetResult result = Run();

  const std::string record_path = std::string(kUsbRunFolder) + "\\" + kRecordName;
  const std::vector<std::string> expected = {
      kVersionLine,
      std::string("INFO  Evidence: ") + kUsbRunFolder,
      "INFO  Order A-1042 of 03/01/2026 14:05:09, computer PC-7, Windows before: Windows 11 Pro, "
      "reset by Remove everything",
      "WARN  C:\\Windows.old is still there and is deleted",
      "WARN  Dry run: the free space of C:\\ is not overwritten",
      "INFO  Done: NotStarted, 0 bytes of free space overwritten, 0 errors",
      "INFO  Erasure record " + record_path + ", authorized by the installation",
  };
  EXPECT_EQ(Texts(), expected);
  EXPECT_EQ(result.Status, ResetStatus::NotStarted);
  EXPECT_EQ(result.JobId, "A-1042");
  EXPECT_EQ(result.StartedUtc, kStart);
  EXPECT_EQ(result.EndedUtc, kStart);
  EXPECT_EQ(result.Volume, "C:\\");
  EXPECT_EQ(result.TargetKind, "USB");
  EXPECT_EQ(result.RunFolder, kUsbRunFolder);
  EXPECT_EQ(result.OldWindowsRemoved, true);
  EXPECT_EQ(result.RecordFile, record_path);
  EXPECT_EQ(result.FileSystem, std::nullopt);
  EXPECT_EQ(result.Method, std::nullopt);
  EXPECT_EQ(result.VolumeSizeBytes, std::nullopt);
  EXPECT_THAT(result.Errors, IsEmpty());

  EXPECT_FALSE(fake_.files.Exists(kOrderPath));
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old"));
  // The run folder's log holds every line of the run, the replayed ones first.
  EXPECT_EQ(fake_.files.Content(std::string(kUsbRunFolder) + "\\reset.log"), Joined(log_.Lines()));
  EXPECT_EQ(fake_.files.Content(std::string(kUsbRunFolder) + "\\reset-result.json"),
            ResetResultJson(result));
  EXPECT_FALSE(fake_.files.Exists(kFallback));

  // The record: completed from the run (a dry run is not completed), signed with the order's key.
  const Json record =
      Json::parse(testing::VerifiedSignedContent(fake_.files.Content(record_path).value_or("")));
  EXPECT_EQ(record["job"]["status"], "Error");
  EXPECT_EQ(record["targets"].size(), 1u);
  EXPECT_EQ(record["targets"][0]["partition"]["volume"], "C:");
  EXPECT_EQ(record["targets"][0]["bytesWritten"], 0);
  EXPECT_EQ(record["reset"]["authorization"], kAuthorization);

  // The order file goes before the evidence target is looked for.
  const std::vector<std::string> calls = fake_.files.Calls();
  const auto deleted = std::find(calls.begin(), calls.end(), std::string("DeleteFile ") + kOrderPath);
  const auto looked = std::find(calls.begin(), calls.end(), std::string("DirectoryExists ") + kUsb);
  ASSERT_NE(deleted, calls.end());
  EXPECT_LT(deleted, looked);

  // Secrets and the authorization text reach no line; the secrets reach no file either (the
  // record names the authorization, as it must).
  const std::string log_text = fake_.console.Text() + Joined(log_.Lines()) +
                               fake_.files.Content(std::string(kUsbRunFolder) + "\\reset-result.json").value_or("");
  for (const std::string& secret : {std::string(kPassword), key_, std::string(kShareUser)}) {
    EXPECT_THAT(Everything(), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(log_text, Not(HasSubstr(kAuthorization)));
}

TEST_F(ResetRunTest, OrderThatCannotBeReadEndsTheRunWithTheFallbackLogOnly) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool folder;                         // a folder stands where the file belongs
    const char* failure;                 // start of the failure suffix
  };
  const Case cases[] = {
      {"no order file", std::nullopt, false, "(FileNotFoundException: "},
      {"version 2", R"({"version":2})", false,
       "(InvalidDataException: X:\\Sources\\Recovery\\Tools\\reset-job.json: unsupported reset "
       "job version 2, HRESULT 0x80131501)"},
      {"the literal null", "null", false, "(InvalidDataException: "},
      {"version as a string", R"({"version":"1"})", false, "(JsonException: "},
      {"not JSON", "pw-5ecret-Share", false, "(JsonException: "},
      {"a comment", R"({"jobId":"a"} // pw-5ecret-Share)", false, "(JsonException: "},
      {"a secret beside a fault", R"({"target":{"sharePassword":"pw-5ecret-Share"},"isSsd":1})",
       false, "(JsonException: "},
      {"a folder of that name", std::nullopt, true, "(UnauthorizedAccessException: "},
      {"larger than 16 MiB", std::string(ResetJob::kMaxFileBytes + 1, ' '), false,
       "(InvalidDataException: The file is larger than 16 MiB (16777216 bytes), the most an "
       "order may hold., HRESULT 0x80131501)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.files.AddRoot("C:\\");
    fake.files.AddDirectory(kFolder);
    fake.clock.Set(kStart);
    fake.files.AddFile("C:\\Windows.old\\f", "old");
    if (c.content) fake.files.AddFile(kOrderPath, *c.content);
    if (c.folder) fake.files.AddDirectory(kOrderPath);
    ModuleLog log;

    const ResetResult result = ResetRun(kFolder, log, true).Execute("C:\\");

    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(21), kVersionLine);
    EXPECT_THAT(lines[1].substr(21),
                StartsWith(std::string("ERROR The order ") + kOrderPath +
                           " cannot be read; nothing is erased " + c.failure));
    EXPECT_THAT(lines[1], Not(HasSubstr(kPassword)));
    EXPECT_EQ(fake.console.Text(), Joined(lines));
    EXPECT_EQ(fake.files.Content(kFallbackLog), Joined(lines));
    EXPECT_EQ(result.Status, ResetStatus::NoOrder);
    EXPECT_EQ(result.EndedUtc, std::nullopt);
    EXPECT_EQ(result.RunFolder, std::nullopt);
    EXPECT_EQ(result.OldWindowsRemoved, std::nullopt);
    EXPECT_TRUE(fake.files.Exists("C:\\Windows.old\\f"));
    EXPECT_EQ(fake.files.Exists(kOrderPath), c.content || c.folder);
    EXPECT_FALSE(fake.files.Exists(std::string(kFallback) + "\\TMNV-Logs"));
  }
}

// Memory that runs out while the order is read: the same as any order that cannot be read,
// fallback log included, never "The reset module stopped".
TEST_F(ResetRunTest, OrderThatExhaustsMemoryIsAnOrderThatCannotBeRead) {
  testing::OutOfMemoryReads no_memory(&fake_.files);
  platform::ScopedPlatform scope(platform::Platform{.files = &no_memory});
  PutOrder(FullOrder());

  const ResetResult result = Run();

  EXPECT_EQ(result.Status, ResetStatus::NoOrder);
  ASSERT_EQ(Texts().size(), 2u);
  EXPECT_THAT(Texts()[1], StartsWith(std::string("ERROR The order ") + kOrderPath +
                                     " cannot be read; nothing is erased (IOException: Not "
                                     "enough memory resources"));
  EXPECT_EQ(fake_.files.Content(kFallbackLog), Joined(log_.Lines()));
}

// The run folder's log refusing every write after the first lines (access denied, as on a
// file made immutable or a share that revokes write access) costs only those lines of that
// file: the run ends with its result and record.
TEST_F(ResetRunTest, LogFileThatRefusesWritesNeverEndsTheRun) {
  PutOrder(FullOrder());
  fake_.files.AddDirectory(kUsb);
  const std::string log_path = std::string(kUsbRunFolder) + "\\reset.log";
  fake_.files.FailOn(FsOp::kWrite, log_path, win32::kAccessDenied, FakeFileSystem::kAlways,
                     /*after=*/2);

  const ResetResult result = Run();

  EXPECT_EQ(result.Status, ResetStatus::NotStarted);
  EXPECT_TRUE(result.RecordFile.has_value());
  EXPECT_TRUE(fake_.files.Exists(std::string(kUsbRunFolder) + "\\reset-result.json"));
  EXPECT_THAT(Texts().back(), StartsWith("INFO  Erasure record "));
  EXPECT_EQ(fake_.console.Text(), Joined(log_.Lines()));
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(fake_.files.Content(log_path), Joined({lines[0], lines[1]}));
}

TEST_F(ResetRunTest, OrderFileIsDeletedUnlessKeptAndAFailedDeletionOnlyWarns) {
  struct Case {
    const char* name;
    bool keep;
    bool undeletable;
  };
  for (const Case c : {Case{"deleted", false, false}, Case{"kept", true, false},
                       Case{"cannot be deleted", false, true}}) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.files.AddRoot("C:\\");
    fake.clock.Set(kStart);
    Json order = FullOrder();
    order["keepFiles"] = c.keep;
    order["target"] = nullptr;
    fake.files.AddFile(kOrderPath, order.dump());
    if (c.undeletable) fake.files.FailOn(FsOp::kDeleteFile, kOrderPath, win32::kAccessDenied);
    ModuleLog log;

    const ResetResult result = ResetRun(kFolder, log, true).Execute("C:\\");

    EXPECT_EQ(fake.files.Exists(kOrderPath), c.keep || c.undeletable);
    const std::string warning = std::string("WARN  ") + kOrderPath +
                                " cannot be deleted (UnauthorizedAccessException: Access is "
                                "denied. (DeleteFile, " + kOrderPath +
                                "), HRESULT 0x80070005)";
    const std::vector<std::string> lines = log.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(21) == warning, c.undeletable) << lines[1];
    // The run goes on to its result in every case.
    ASSERT_TRUE(result.RunFolder);
    EXPECT_EQ(*result.RunFolder, std::string(kFallback) + "\\TMNV-Logs\\PC-7_20260302_091504");
    EXPECT_EQ(result.TargetKind, "Fallback");
    EXPECT_TRUE(fake.files.Exists(*result.RunFolder + "\\reset-result.json"));
    // The order is read before anything is made, through its folder held from the root.
    const std::vector<std::string> calls = fake.files.Calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 5),
                ElementsAre("OpenFolder X:\\", "OpenFolder X:\\Sources",
                            "OpenFolder X:\\Sources\\Recovery",
                            "OpenFolder X:\\Sources\\Recovery\\Tools",
                            std::string("ReadAllBytes ") + kOrderPath));
  }
}

TEST_F(ResetRunTest, OrderFileIsGoneAlsoWhenTheTargetSelectionEndsTheRun) {
  Json order = FullOrder();
  order["target"] = {{"sharePath", "\\\\nas\\evidence"}, {"sharePassword", kPassword}};
  PutOrder(order);
  processes_.start_failure =
      std::make_exception_ptr(Failure(FailureKind::kNotSupported, "no programs here"));

  EXPECT_THROW(Run(), Failure);

  EXPECT_FALSE(fake_.files.Exists(kOrderPath));
  EXPECT_FALSE(fake_.files.Exists(kFallback));
}

TEST_F(ResetRunTest, RunFolderThatCannotBeMadeLeavesLinesInMemoryAndOnTheConsoleOnly) {
  Json order = FullOrder();
  order["target"] = nullptr;
  PutOrder(order);
  fake_.files.AddFile("C:\\Windows.old\\f", "old");
  fake_.files.FailOn(FsOp::kCreateDirectories, "*", win32::kAccessDenied, FakeFileSystem::kAlways);

  const ResetResult result = Run();

  // A run without its evidence says so in what is left: the console, the status, the errors.
  const char* const no_evidence =
      "No folder for the evidence: the log file, the result and the erasure record are not "
      "written";
  const std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], kVersionLine);
  EXPECT_THAT(texts[1], StartsWith(std::string("ERROR No folder for the log on ") + kFallback +
                                   " (UnauthorizedAccessException: "));
  EXPECT_EQ(texts[2], std::string("ERROR ") + no_evidence);
  EXPECT_THAT(texts[3], StartsWith("INFO  Order A-1042 of "));
  EXPECT_EQ(texts[4], "WARN  C:\\Windows.old is still there and is deleted");
  EXPECT_EQ(texts[6], "INFO  Done: NotStarted, 0 bytes of free space overwritten, 1 errors");
  EXPECT_THAT(result.Errors, ElementsAre(no_evidence));
  EXPECT_EQ(fake_.console.Text(), Joined(log_.Lines()));
  EXPECT_EQ(result.RunFolder, std::nullopt);
  EXPECT_EQ(result.TargetKind, std::nullopt);
  EXPECT_EQ(result.RecordFile, std::nullopt);
  EXPECT_EQ(result.OldWindowsRemoved, true);
  for (const std::string& call : fake_.files.Calls()) {
    EXPECT_THAT(call, AllOf(Not(StartsWith("WriteAllBytes")), Not(StartsWith("OpenAppend"))));
  }
}

// Everything that goes wrong in the record step costs the record and nothing else.
TEST_F(ResetRunTest, RecordFailuresCostOnlyTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> template_text;
    std::optional<std::string> key;  // "*" for the test's good key
    Json reset_method;
    bool record_write_fails;
    const char* failure;  // none: no record line at all
  };
  const std::string golden = testing::RecordTemplateFixture();
  const Case cases[] = {
      {"no template", std::nullopt, "*", "R", false, nullptr},
      {"template of another schema",
       testing::Mutate(golden, "/erasure-record/1.0", "/erasure-record/2.0"), "*", "R", false,
       "JsonException"},
      {"empty template", "", "*", "R", false, "JsonException"},
      {"no key", golden, std::nullopt, "R", false,
       "InvalidOperationException: The order has no key for the record."},
      {"empty key", golden, "", "R", false, "InvalidOperationException"},
      {"key that is no Base64", golden, "pw-5ecret-Share*", "R", false, "FormatException"},
      {"Base64 that is no key", golden, "cHctNWVjcmV0LVNoYXJl", "R", false,
       "CryptographicException"},
      {"reset method null", golden, "*", nullptr, false, "JsonException"},
      {"template whose item size canonical JSON would change",
       testing::RecordFixture("golden_record.json"), "*", "R", false, "JsonException"},
      {"record file cannot be written", golden, "*", "R", true, "UnauthorizedAccessException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.files.AddRoot("C:\\");
    fake.clock.Set(kStart);
    Json order = FullOrder();
    order["target"] = nullptr;
    order["resetMethod"] = c.reset_method;
    order["recordTemplate"] = c.template_text ? Json(*c.template_text) : Json(nullptr);
    order["recordKey"] = !c.key ? Json(nullptr) : *c.key == "*" ? Json(key_) : Json(*c.key);
    fake.files.AddFile(kOrderPath, order.dump());
    const std::string run_folder = std::string(kFallback) + "\\TMNV-Logs\\PC-7_20260302_091504";
    if (c.record_write_fails) {
      fake.files.FailOn(FsOp::kWriteAllBytes, run_folder + "\\" + kRecordName,
                        win32::kAccessDenied);
    }
    ModuleLog log;

    const ResetResult result = ResetRun(kFolder, log, true).Execute("C:\\");

    const std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    if (c.failure) {
      EXPECT_THAT(lines.back().substr(21),
                  StartsWith(std::string("ERROR The erasure record cannot be written (") +
                             c.failure));
    } else {
      // No template: the key alone makes no record, which the last line says.
      EXPECT_THAT(lines.back().substr(21),
                  StartsWith("WARN  The order has a record key but no record template"));
    }
    EXPECT_THAT(Joined(lines), Not(HasSubstr(kPassword)));
    EXPECT_THAT(Joined(lines), Not(HasSubstr(key_)));
    EXPECT_EQ(result.RecordFile, std::nullopt);
    EXPECT_FALSE(fake.files.Exists(run_folder + "\\" + kRecordName));
    EXPECT_EQ(fake.files.Content(run_folder + "\\reset-result.json"), ResetResultJson(result));
    EXPECT_THAT(ResetResultJson(result), HasSubstr("\"recordFile\": null"));
    // A record the order asked for and did not get is an error of the run, said once.
    if (c.failure) {
      ASSERT_EQ(result.Errors.size(), 1u);
      EXPECT_THAT(result.Errors[0], StartsWith("No erasure record: "));
      EXPECT_THAT(result.Errors[0], Not(HasSubstr(key_)));
    } else {
      EXPECT_THAT(result.Errors, IsEmpty());
    }
  }
}

// A key that cannot sign the record is named right after the order is read, before hours of
// erasure: one ERROR line that says why without quoting the key. The run goes on as before, and
// the record step at its end still says for itself that no record is written.
TEST_F(ResetRunTest, RecordKeyThatCannotBeUsedIsNamedRightAfterTheOrder) {
  struct Case {
    const char* name;
    bool with_template;
    std::optional<std::string> key;  // "*" for the test's good key
    const char* reason;              // none: no early line
    bool erase = false;              // a real (in-memory) erasure, else a dry run
    bool bad_template = false;       // a template found bad only at the end, by the record step
  };
  const Case cases[] = {
      {"good key", true, "*", nullptr},
      {"no key", true, std::nullopt, "The order has no key for the record"},
      {"empty key", true, "", "The order has no key for the record"},
      {"key that is no Base64", true, "pw-5ecret-Share*",
       "The record key is not valid Base64 text"},
      {"PEM text of a key", true, "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n",
       "The record key is not valid Base64 text"},
      {"Base64 that is no key", true, "cHctNWVjcmV0LVNoYXJl",
       "The record key is not an unencrypted PKCS #8 private key"},
      // The erasure still runs after the line, and ends as it would have.
      {"Base64 that is no key, erasure", true, "cHctNWVjcmV0LVNoYXJl",
       "The record key is not an unencrypted PKCS #8 private key", true},
      // Without a template no record is made whatever the key: the end of the run says so.
      {"no template", false, "pw-5ecret-Share*", nullptr},
      // A good key, but the record fails at the end, after the erasure set its status.
      {"template found bad at the end, erasure", true, "*", nullptr, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErasablePlatform platform;
    testing::FakeVolumes& volumes = platform.volumes;
    FakePlatform& fake = platform.fake;
    Json order = FullOrder();
    order["target"] = nullptr;
    order["eraseMethod"] = 0;
    if (!c.with_template) order["recordTemplate"] = nullptr;
    if (c.bad_template) order["recordTemplate"] = "{}";
    order["recordKey"] = !c.key ? Json(nullptr) : *c.key == "*" ? Json(key_) : Json(*c.key);
    fake.files.AddFile(kOrderPath, order.dump());
    const int64_t free_bytes = volumes.FreeBytes();
    ModuleLog log;
    Internals::SetLog(&log);

    const ResetResult result = ResetRun(kFolder, log, !c.erase).Execute("C:\\");

    Internals::SetLog(nullptr);
    std::vector<std::string> texts;
    for (const std::string& line : log.Lines()) texts.push_back(line.substr(21));
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], kVersionLine);
    const auto early = [](const std::string& text) {
      return text.starts_with("ERROR The record key cannot be used");
    };
    if (c.reason) {
      EXPECT_THAT(texts[1],
                  StartsWith(std::string("ERROR The record key cannot be used: ") + c.reason));
      // What to give instead, and how to make it.
      EXPECT_THAT(texts[1],
                  HasSubstr("; the run goes on without a record. The order's recordKey must be "
                            "the Base64 text of an unencrypted PKCS #8 EC private key (P-256, "
                            "P-384 or P-521) in DER form, not PEM text, as 'openssl pkcs8 "
                            "-topk8 -nocrypt -outform DER -in key.pem | base64 -w0' makes it"));
      EXPECT_EQ(std::count_if(texts.begin(), texts.end(), early), 1);
      // The run and its end are as they were: the record step names its own failure last.
      EXPECT_THAT(texts.back(), StartsWith("ERROR The erasure record cannot be written ("));
    } else {
      EXPECT_EQ(std::count_if(texts.begin(), texts.end(), early), 0);
    }
    // A record the order asks for and cannot get is an error of the run, decided before the
    // status (or, found at the end, taking it back): the erasure that met nothing else ends
    // CompletedWithErrors.
    const bool no_record = c.reason != nullptr || c.bad_template;
    EXPECT_EQ(result.Status, !c.erase     ? ResetStatus::NotStarted
                             : no_record ? ResetStatus::CompletedWithErrors
                                         : ResetStatus::Completed);
    EXPECT_EQ(result.FreeSpaceBytes, c.erase ? free_bytes : 0);
    if (no_record) {
      ASSERT_EQ(result.Errors.size(), 1u);
      EXPECT_THAT(result.Errors[0],
                  StartsWith(c.reason ? std::string("No erasure record: the record key cannot "
                                                    "be used: ") + c.reason
                                      : std::string("No erasure record: ")));
    } else {
      EXPECT_EQ(result.Errors, std::vector<std::string>{});
    }
    EXPECT_EQ(result.RecordFile.has_value(), !no_record && c.with_template);
    EXPECT_EQ(fake.files.Content(*result.RunFolder + "\\reset-result.json"),
              ResetResultJson(result));
    const std::string all = fake.console.Text() + Joined(log.Lines());
    EXPECT_THAT(all, Not(HasSubstr("pw-5ecret-Share")));
    EXPECT_THAT(all, Not(HasSubstr("MIGHAgEAMBMGByqGSM49")));
    EXPECT_THAT(all, Not(HasSubstr(key_)));
  }
}

TEST_F(ResetRunTest, RecordStepFailureOfAnotherKindEndsTheRunWithoutResult) {
  Json order = FullOrder();
  order["target"] = nullptr;
  PutOrder(order);
  const std::string run_folder = std::string(kFallback) + "\\TMNV-Logs\\PC-7_20260302_091504";
  fake_.files.FailOn(FsOp::kWriteAllBytes, run_folder + "\\" + kRecordName,
                     Failure(FailureKind::kArgument, "unexpected"));

  EXPECT_THROW(Run(), Failure);

  EXPECT_FALSE(fake_.files.Exists(run_folder + "\\reset-result.json"));
}

TEST_F(ResetRunTest, ResultThatCannotBeWrittenIsTheLastLine) {
  Json order = FullOrder();
  order.erase("recordTemplate");
  PutOrder(order);
  fake_.files.AddDirectory(kUsb);
  const std::string path = std::string(kUsbRunFolder) + "\\reset-result.json";
  fake_.files.FailOn(FsOp::kWriteAllBytes, path, win32::kDiskFull);

  Run();

  EXPECT_THAT(Texts().back(), StartsWith("ERROR The result cannot be written to " + path +
                                         " (IOException: "));
}

TEST_F(ResetRunTest, RecordLineTellsOnlyWhetherTheOrderIsAuthorized) {
  const std::pair<Json, const char*> cases[] = {
      {nullptr, "not authorized by the installation"},
      {"", "authorized by the installation"},
      {kAuthorization, "authorized by the installation"},
  };
  for (const auto& [authorization, tail] : cases) {
    SCOPED_TRACE(authorization.dump());
    FakePlatform fake;
    fake.files.AddRoot("C:\\");
    fake.files.AddDirectory(kUsb);
    fake.clock.Set(kStart);
    Json order = FullOrder();
    order["authorization"] = authorization;
    fake.files.AddFile(kOrderPath, order.dump());
    ModuleLog log;

    ResetRun(kFolder, log, true).Execute("C:\\");

    EXPECT_EQ(log.Lines().back().substr(21), std::string("INFO  Erasure record ") + kUsbRunFolder +
                                                 "\\" + kRecordName + ", " + tail);
    EXPECT_THAT(Joined(log.Lines()), Not(HasSubstr(kAuthorization)));
  }
}

TEST_F(ResetRunTest, VolumeIsGivenElseTargetOsElseTheOrderFolderRoot) {
  constexpr char kKey[] = "SOFTWARE\\Microsoft\\RecoveryEnvironment";
  enum class Registry { kNone, kKeyOnly, kRefused, kDword };
  struct Case {
    const char* name;
    std::optional<std::string> given;
    Registry registry;
    std::optional<std::string> target_os;
    std::string volume;
  };
  const Case cases[] = {
      {"given, registry never asked", "D:\\", Registry::kRefused, "E:\\Windows", "D:\\"},
      {"TargetOS", std::nullopt, Registry::kNone, "D:\\Windows", "D:\\"},
      {"TargetOS without separator", std::nullopt, Registry::kNone, "D:Windows", "D:"},
      {"TargetOS blank", std::nullopt, Registry::kNone, "   ", "X:\\"},
      {"no key", std::nullopt, Registry::kNone, std::nullopt, "X:\\"},
      {"key without TargetOS", std::nullopt, Registry::kKeyOnly, std::nullopt, "X:\\"},
      {"TargetOS of another type", std::nullopt, Registry::kDword, std::nullopt, "X:\\"},
      {"key refused", std::nullopt, Registry::kRefused, "D:\\Windows", "X:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    for (const char* root : {"C:\\", "D:\\", "E:\\", "X:\\"}) fake.files.AddRoot(root);
    if (c.target_os) fake.registry.SetString(kKey, "TargetOS", *c.target_os);
    if (c.registry == Registry::kKeyOnly) fake.registry.AddKey(kKey);
    if (c.registry == Registry::kDword) fake.registry.SetDword(kKey, "TargetOS", 4);
    if (c.registry == Registry::kRefused) fake.registry.RefuseOpen(kKey);
    ModuleLog log;

    const ResetResult result = ResetRun(kFolder, log, true).Execute(c.given);

    EXPECT_EQ(result.Volume, c.volume);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines()[0].substr(21),
              "INFO  Tamrik Norvane reset module 1.0.0.0, Windows volume " + c.volume);
    EXPECT_EQ(fake.registry.Opened().size(), c.given ? 0u : 1u);
    // Without an order, the fallback log lies on the volume decided.
    EXPECT_TRUE(fake.files.Exists(PathJoin(FallbackEvidenceFolder(c.volume), "reset.log")));
  }
}

// A volume this machine cannot erase (its folder, its kind, its mount, the rights of the
// process) is refused before anything on it changes: the order stays for a run that can,
// Windows.old stays, and the evidence still goes where it can and says why. A dry run examines
// no volume and goes on as always.
TEST_F(ResetRunTest, VolumeThisMachineCannotEraseChangesNothing) {
  using Op = testing::FakeVolumes::Op;
  struct Case {
    const char* name;
    Op op;
    Failure failure;
    const char* shown;  // how the failure shows in the ERROR line
    bool dry_run = false;
  };
  const Case cases[] = {
      {"rights", Op::kCheckEraseRights,
       FailureFromWin32(win32::kAccessDenied, "lacks CAP_SYS_ADMIN; run it as root."),
       "(UnauthorizedAccessException: lacks CAP_SYS_ADMIN; run it as root., HRESULT 0x80070005)"},
      {"kind of file system", Op::kCheckEraseRights,
       FailureFromWin32(win32::kNotSupported, "C:\\ is overlay."),
       "(IOException: C:\\ is overlay., HRESULT 0x80070032)"},
      {"no mount point", Op::kFileSystemName, FailureFromWin32(win32::kNotReady, "not ready"),
       "(IOException: not ready, HRESULT 0x80070015)"},
      {"dry run", Op::kCheckEraseRights, FailureFromWin32(win32::kNotSupported, "overlay"), "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeVolumes volumes(
        testing::FakeVolumes::Config{.file_system = "FAT32", .capacity = 4 << 20});
    FakePlatform fake(platform::Platform{.volumes = &volumes});
    for (const char* root : {"C:\\", "E:\\", "X:\\"}) fake.files.AddRoot(root);
    fake.clock.Set(kStart);
    volumes.FailOn(c.op, 0, c.failure);
    Json order = FullOrder();
    order["target"] = Json{{"volumePath", kUsb}};
    fake.files.AddFile(kOrderPath, order.dump());
    fake.files.AddDirectory(kUsb);
    fake.files.AddFile("C:\\Windows.old\\Windows\\old.dll", "old");
    ModuleLog log;

    const ResetResult result = ResetRun(kFolder, log, c.dry_run).Execute("C:\\");

    std::vector<std::string> texts;
    for (const std::string& line : log.Lines()) texts.push_back(line.substr(21));
    EXPECT_EQ(result.RunFolder, kUsbRunFolder);
    EXPECT_TRUE(fake.files.Exists(std::string(kUsbRunFolder) + "\\reset-result.json"));
    EXPECT_EQ(volumes.Calls(Op::kCreateFillFile), 0);
    if (c.dry_run) {
      EXPECT_EQ(result.Status, ResetStatus::NotStarted);
      EXPECT_FALSE(fake.files.Exists(kOrderPath));
      EXPECT_FALSE(fake.files.Exists("C:\\Windows.old\\Windows\\old.dll"));
      EXPECT_EQ(volumes.Calls(Op::kCheckEraseRights), 0);
      continue;
    }
    EXPECT_EQ(result.Status, ResetStatus::VolumeNotAvailable);
    EXPECT_TRUE(fake.files.Exists(kOrderPath));
    EXPECT_EQ(fake.files.Content("C:\\Windows.old\\Windows\\old.dll"), "old");
    EXPECT_EQ(result.OldWindowsRemoved, std::nullopt);
    EXPECT_EQ(result.Errors, std::vector<std::string>{});
    // The reason first, then what it means for the volume; each once.
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0], kVersionLine);
    EXPECT_EQ(texts[1], std::string("ERROR The Windows volume C:\\ cannot be opened; the free "
                                    "space is not overwritten ") +
                            c.shown);
    EXPECT_EQ(texts[2], std::string("WARN  The erasure of C:\\ does not start: the order ") +
                            kOrderPath + " stays where it is, and Windows.old is not removed");
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.starts_with("ERROR The Windows"); }),
              1);
  }
}

// An empty or relative volume would make every step act relative to the process's current
// folder. The run says so, removes nothing, erases nothing and leaves evidence only where the
// order names a full path.
TEST_F(ResetRunTest, VolumeThatIsNoFullPathIsNeverActedOn) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::optional<std::string> target_os;
    bool order;
    bool usb;
    bool dry_run;
  };
  const Case cases[] = {
      {"empty --volume, evidence on the stick", "", std::nullopt, true, true, false},
      {"relative TargetOS, evidence on the stick", std::nullopt, "Windows", true, true, false},
      {"drive-relative --volume, dry run", "C:Windows", std::nullopt, true, true, true},
      {"empty --volume, fallback", "", std::nullopt, true, false, true},
      {"relative TargetOS, no order", std::nullopt, "Windows", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    for (const char* root : {"C:\\", "E:\\", "X:\\"}) fake.files.AddRoot(root);
    fake.clock.Set(kStart);
    if (c.target_os) {
      fake.registry.SetString("SOFTWARE\\Microsoft\\RecoveryEnvironment", "TargetOS",
                              *c.target_os);
    }
    if (c.usb) fake.files.AddDirectory(kUsb);
    fake.files.AddDirectory("C:\\Windows.old");
    Json order = FullOrder();
    order.erase("recordTemplate");
    if (c.order) fake.files.AddFile(kOrderPath, order.dump());
    ModuleLog log;

    const ResetResult result = ResetRun(kFolder, log, c.dry_run).Execute(c.given);

    const std::string volume = c.given.value_or("");
    EXPECT_EQ(result.Volume, volume);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(21), "ERROR The Windows volume " + volume +
                                       " cannot be opened; the free space is not overwritten "
                                       "(ArgumentException: The volume is not a full path., "
                                       "HRESULT 0x80070057)");
    for (const std::string& path : CalledPaths(fake.files)) {
      EXPECT_TRUE(IsFullyQualified(path)) << path;
    }
    EXPECT_TRUE(fake.files.Exists("C:\\Windows.old"));
    EXPECT_EQ(result.OldWindowsRemoved, std::nullopt);
    if (!c.order) {
      EXPECT_EQ(result.Status, ResetStatus::NoOrder);
      continue;
    }
    EXPECT_EQ(result.Status,
              c.dry_run ? ResetStatus::NotStarted : ResetStatus::VolumeNotAvailable);
    // Nothing can be erased, so the order stays for the run with the volume put right; a dry
    // run spends it as always.
    EXPECT_EQ(fake.files.Exists(kOrderPath), !c.dry_run);
    EXPECT_EQ(result.RunFolder.has_value(), c.usb);
    if (c.usb) {
      EXPECT_EQ(fake.files.Content(*result.RunFolder + "\\reset-result.json"),
                ResetResultJson(result));
    } else {
      EXPECT_THAT(Joined(lines), HasSubstr("ERROR No folder for the log on Recovery\\OEM\\"
                                           "TmNorvane-Nachweis (DirectoryNotFoundException: "));
    }
  }
}

// A volume given as a single drive letter names that drive: its Windows.old and its fallback
// folder are those of "C:", while the run reports the volume as given.
TEST_F(ResetRunTest, SingleLetterVolumeIsThatDrive) {
  Json order = FullOrder();
  order["target"] = nullptr;
  order.erase("recordTemplate");
  PutOrder(order);
  fake_.files.AddFile("C:\\Windows.old\\Windows\\old.dll", "old");

  const ResetResult result = Run("C");

  EXPECT_EQ(result.Volume, "C");
  EXPECT_EQ(result.Status, ResetStatus::NotStarted);
  EXPECT_EQ(result.OldWindowsRemoved, true);
  EXPECT_FALSE(fake_.files.Exists("C:\\Windows.old"));
  ASSERT_TRUE(result.RunFolder.has_value());
  EXPECT_EQ(*result.RunFolder, std::string(kFallback) + "\\TMNV-Logs\\PC-7_20260302_091504");
  EXPECT_EQ(result.TargetKind, "Fallback");
  const std::vector<std::string> texts = Texts();
  EXPECT_EQ(texts[0], "INFO  Tamrik Norvane reset module 1.0.0.0, Windows volume C");
  EXPECT_THAT(texts, Not(Contains(HasSubstr("ERROR"))));
  EXPECT_THAT(texts, Contains("WARN  C:\\Windows.old is still there and is deleted"));
  for (const std::string& path : CalledPaths(fake_.files)) {
    EXPECT_TRUE(IsFullyQualified(path)) << path;
  }
}

TEST_F(ResetRunTest, OrderLineShowsAbsentTextsEmptyAndTheDefaultTime) {
  PutOrder(Json{{"jobId", nullptr},
                {"computerName", nullptr},
                {"windowsBefore", nullptr},
                {"resetMethod", nullptr},
                {"target", nullptr}});

  const ResetResult result = Run();

  EXPECT_THAT(Texts(),
              Contains("INFO  Order  of 01/01/0001 00:00:00, computer , Windows before: , reset by "));
  EXPECT_EQ(result.JobId, std::nullopt);
  EXPECT_EQ(result.RunFolder, std::string(kFallback) + "\\TMNV-Logs\\PC_20260302_091504");
}

TEST_F(ResetRunTest, DoneLineCountsTheErrorTextsOfWindowsOld) {
  Json order = FullOrder();
  order.erase("recordTemplate");
  order["target"] = nullptr;
  PutOrder(order);
  fake_.files.AddFile("C:\\Windows.old\\a\\f", "locked");
  fake_.files.FailOn(FsOp::kDeleteFile, "C:\\Windows.old\\a\\f", win32::kSharingViolation,
                     FakeFileSystem::kAlways);

  const ResetResult result = Run();

  EXPECT_THAT(result.Errors, ElementsAre("Windows.old: 3 entries could not be deleted"));
  EXPECT_EQ(result.OldWindowsRemoved, false);
  EXPECT_THAT(Texts(), Contains("INFO  Done: NotStarted, 0 bytes of free space overwritten, 1 errors"));
  // The DEBUG lines name what stayed; they reach the log file, not the console.
  const std::string log_file = fake_.files.Content(*result.RunFolder + "\\reset.log").value_or("");
  EXPECT_THAT(log_file, HasSubstr("DEBUG Not deleted: C:\\Windows.old\\a\\f ("));
  EXPECT_THAT(fake_.console.Text(), Not(HasSubstr("DEBUG")));
}

// A real (in-memory) erasure: the step's error texts join those of Windows.old in the "Done"
// line, the status and the record.
TEST_F(ResetRunTest, ErasureRunCountsEveryErrorTextAndCompletesTheRecord) {
  struct Case {
    const char* name;
    uint32_t trim_answer;  // 0: trimmed
    bool locked_file;
    ResetStatus status;
    std::vector<std::string> errors;
    const char* record_status;
    const char* trim;
  };
  const Case cases[] = {
      {"clean", 0, false, ResetStatus::Completed, {}, "Success", "FileLevel"},
      {"Windows.old and TRIM errors", 87, true, ResetStatus::CompletedWithErrors,
       {"Windows.old: 2 entries could not be deleted", "TRIM failed for 1 files (error 87)"},
       "Warning", "DeleteNotification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeVolumes volumes(
        testing::FakeVolumes::Config{.file_system = "FAT32", .capacity = 4 << 20});
    if (c.trim_answer != 0) {
      volumes.AnswerOn(testing::FakeVolumes::Op::kFileLevelTrim, 0, c.trim_answer);
    }
    FakePlatform fake(platform::Platform{.volumes = &volumes});
    for (const char* root : {"C:\\", "E:\\", "X:\\"}) fake.files.AddRoot(root);
    fake.files.AddDirectory(kUsb);
    fake.clock.Set(kStart);
    fake.registry.SetDword("SYSTEM\\CurrentControlSet\\Control\\FileSystem",
                           "DisableDeleteNotification", 0);
    fake.files.AddFile("C:\\Windows.old\\f", "old");
    if (c.locked_file) {
      fake.files.FailOn(FsOp::kDeleteFile, "C:\\Windows.old\\f", win32::kSharingViolation,
                        FakeFileSystem::kAlways);
    }
    Json order = FullOrder();
    order["isSsd"] = true;
    order["eraseMethod"] = 0;
    fake.files.AddFile(kOrderPath, order.dump());
    const int64_t free_bytes = volumes.FreeBytes();
    ModuleLog log;
    Internals::SetLog(&log);

    const ResetResult result = ResetRun(kFolder, log, false).Execute("C:\\");

    Internals::SetLog(nullptr);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Errors, c.errors);
    EXPECT_EQ(result.FreeSpaceBytes, free_bytes);
    EXPECT_EQ(result.FileSystem, "FAT32");
    EXPECT_EQ(result.Method, "Zeros");
    const std::vector<std::string> texts = [&] {
      std::vector<std::string> all;
      for (const std::string& line : log.Lines()) all.push_back(line.substr(21));
      return all;
    }();
    EXPECT_THAT(texts, Contains("INFO  Done: " + EnumName(c.status) + ", " +
                                std::to_string(free_bytes) +
                                " bytes of free space overwritten, " +
                                std::to_string(c.errors.size()) + " errors"));
    ASSERT_TRUE(result.RecordFile);
    const Json record = Json::parse(
        testing::VerifiedSignedContent(fake.files.Content(*result.RecordFile).value_or("")));
    EXPECT_EQ(record["job"]["status"], c.record_status);
    EXPECT_EQ(record["reset"]["trim"], c.trim);
    EXPECT_EQ(record["targets"][0]["bytesWritten"], free_bytes);
    EXPECT_EQ(record["targets"][0]["errors"].size(), c.errors.size());
    EXPECT_EQ(fake.files.Content(*result.RunFolder + "\\reset-result.json"),
              ResetResultJson(result));
  }
}

// A stop signal ends the erasure, not the run: the "Done" line, the record and the result are
// still written. Outside the erasure (a dry run) the signal changes nothing at all.
TEST_F(ResetRunTest, AStopSignalEndsTheErasureButNotTheRun) {
  struct Case {
    const char* name;
    bool dry_run;
    ResetStatus status;
    std::vector<std::string> errors;
    const char* record_status;
  };
  const Case cases[] = {
      {"erasure", false, ResetStatus::CompletedWithErrors,
       {"The run was stopped by signal SIGTERM"}, "Warning"},
      {"dry run", true, ResetStatus::NotStarted, {}, "Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeVolumes volumes(
        testing::FakeVolumes::Config{.file_system = "FAT32", .capacity = 4 << 20});
    // The signal comes while the first fill file is made (or at once in a dry run).
    if (c.dry_run) platform::stop_request::SetForTesting(SIGTERM);
    volumes.before = [](testing::FakeVolumes::Op op, const std::string&) {
      if (op == testing::FakeVolumes::Op::kCreateFillFile) {
        platform::stop_request::SetForTesting(SIGTERM);
      }
    };
    FakePlatform fake(platform::Platform{.volumes = &volumes});
    for (const char* root : {"C:\\", "E:\\", "X:\\"}) fake.files.AddRoot(root);
    fake.files.AddDirectory(kUsb);
    fake.clock.Set(kStart);
    Json order = FullOrder();
    order["eraseMethod"] = 0;
    fake.files.AddFile(kOrderPath, order.dump());
    const int64_t free_bytes = volumes.FreeBytes();
    ModuleLog log;
    Internals::SetLog(&log);

    const ResetResult result = ResetRun(kFolder, log, c.dry_run).Execute("C:\\");

    Internals::SetLog(nullptr);
    platform::stop_request::SetForTesting(0);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Errors, c.errors);
    // The first fill file took the free space before the stop was noticed: those bytes were
    // written, and the result, the "Done" line and the record say so.
    const int64_t written = c.dry_run ? 0 : free_bytes;
    EXPECT_EQ(result.FreeSpaceBytes, written);
    EXPECT_TRUE(volumes.FilePaths().empty());
    std::vector<std::string> texts;
    for (const std::string& line : log.Lines()) texts.push_back(line.substr(21));
    EXPECT_THAT(texts, Contains("INFO  Done: " + EnumName(c.status) + ", " +
                                std::to_string(written) + " bytes of free space overwritten, " +
                                std::to_string(c.errors.size()) + " errors"));
    ASSERT_TRUE(result.RecordFile);
    const Json record = Json::parse(
        testing::VerifiedSignedContent(fake.files.Content(*result.RecordFile).value_or("")));
    EXPECT_EQ(record["job"]["status"], c.record_status);
    EXPECT_EQ(record["targets"][0]["bytesWritten"], written);
    EXPECT_EQ(record["targets"][0]["errors"].size(), c.errors.size());
    EXPECT_EQ(fake.files.Content(*result.RunFolder + "\\reset-result.json"),
              ResetResultJson(result));
  }
}


// A platform of its own for one case of a table: the drives and the clock of the fixture's.
struct CasePlatform {
  FakeNetwork network;
  FakeProcesses processes;
  FakePlatform fake{platform::Platform{.network = &network, .processes = &processes}};
  CasePlatform() {
    for (const char* root : {"C:\\", "E:\\", "X:\\"}) fake.files.AddRoot(root);
    fake.clock.Set(kStart);
  }
};

// Evidence that does not fit its volume is never left half written: the name stays free, no
// temporary file of the write is left, and the record's failure still leaves a whole result.
TEST_F(ResetRunTest, EvidenceThatDoesNotFitLeavesNoFileOfIt) {
  const std::string record = std::string(kUsbRunFolder) + "\\" + kRecordName;
  const std::string result_file = std::string(kUsbRunFolder) + "\\reset-result.json";
  struct Case {
    const char* name;
    std::string full;  // the file the volume has no room for
    std::vector<std::string> left;
    const char* line;
  };
  const Case cases[] = {
      {"record", record, {"reset.log", "reset-result.json"},
       "ERROR The erasure record cannot be written (IOException: There is not enough space"},
      {"result", result_file, {"reset.log", kRecordName}, "ERROR The result cannot be written to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CasePlatform platform;
    FakePlatform& fake = platform.fake;
    fake.files.AddDirectory(kUsb);
    fake.files.AddFile(kOrderPath, FullOrder().dump());
    fake.files.LimitFileSize(c.full, 10);
    ModuleLog log;

    const ResetResult result = ResetRun(kFolder, log, true).Execute("C:\\");

    std::vector<std::string> names;
    for (const platform::DirectoryEntry& entry : fake.files.ListDirectory(kUsbRunFolder)) {
      names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> left = c.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names, left);
    EXPECT_THAT(Joined(log.Lines()), HasSubstr(c.line));
    if (c.full == record) {
      EXPECT_EQ(fake.files.Content(result_file), ResetResultJson(result));
    }
  }
}

// A second run on a volume that another run holds, or whose lock cannot be taken while the
// volume is there: one ERROR line, and nothing else happens: the order is not read (nor
// deleted), no evidence is written, Windows.old stays.
TEST_F(ResetRunTest, VolumeHeldByAnotherRunIsLeftAlone) {
  struct Case {
    const char* name;
    uint32_t code;  // the failure of the lock, 0: held by another run
    const char* line;
  };
  const Case cases[] = {
      {"held", 0, "ERROR Another reset module run is in progress on C:\\; nothing is done"},
      {"access denied", win32::kAccessDenied,
       "ERROR The run lock of C:\\ cannot be taken; nothing is done (UnauthorizedAccess"},
      {"device error", 1117,
       "ERROR The run lock of C:\\ cannot be taken; nothing is done (IOException"},
      // A volume that is not there: nothing on it can be touched, so the run goes on unlocked.
      {"volume not ready", win32::kNotReady, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CasePlatform platform;
    FakePlatform& fake = platform.fake;
    fake.files.AddFile(kOrderPath, FullOrder().dump());
    fake.files.AddDirectory(kUsb);
    fake.files.AddFile("C:\\Windows.old\\x.sys", "old");
    if (c.code == 0) {
      fake.run_locks.HeldElsewhere("c:");
    } else {
      fake.run_locks.FailWith("c:", c.code);
    }
    const std::vector<std::string> before = fake.files.AllPaths();
    ModuleLog log;

    const ResetResult result = ResetRun(kFolder, log, false).Execute("C:\\");

    if (c.line == nullptr) {
      EXPECT_THAT(Joined(log.Lines()), Not(HasSubstr("nothing is done")));
      EXPECT_THAT(fake.files.Calls(), Contains(StartsWith("ReadAllBytes")));
      continue;
    }
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].substr(21), kVersionLine);
    EXPECT_THAT(log.Lines()[1].substr(21), StartsWith(c.line));
    if (c.code == 0) {
      EXPECT_EQ(log.Lines()[1].substr(21), c.line);
    }
    EXPECT_EQ(fake.files.AllPaths(), before);
    for (const std::string& call : fake.files.Calls()) {
      EXPECT_THAT(call, Not(StartsWith("ReadAllBytes")));
    }
    EXPECT_EQ(result.Status, ResetStatus::NotStarted);
  }
}

// The lock of one volume holds back no run on another, and a run lets its lock go at its end.
TEST_F(ResetRunTest, RunLockIsPerVolumeAndEndsWithTheRun) {
  Json order = FullOrder();
  order["keepFiles"] = true;
  order["recordTemplate"] = nullptr;
  PutOrder(order);
  fake_.files.AddDirectory(kUsb);
  fake_.run_locks.HeldElsewhere("D:\\");

  Run("C:\\");
  Run("C:\\");

  const std::string texts = Joined(Texts());
  EXPECT_THAT(texts, Not(HasSubstr("Another reset module run")));
  EXPECT_EQ(fake_.run_locks.TryLock("D:\\"), nullptr);
  EXPECT_NE(fake_.run_locks.TryLock("C:\\"), nullptr);
}

// An evidence root the run cannot use takes the fallback folder: one inside the Windows.old
// that the run removes, and one that refuses the run folder (write-protected, full).
TEST_F(ResetRunTest, UnusableEvidenceRootTakesTheFallback) {
  const std::string fallback_run = std::string(kFallback) + "\\TMNV-Logs\\PC-7_20260302_091504";
  struct Case {
    const char* name;
    const char* root;
    uint32_t refusal;  // the code CreateDirectories fails with on the root, 0: none
    const char* line;
  };
  const Case cases[] = {
      {"in Windows.old", "C:\\Windows.old\\Evidence", 0,
       "WARN  The evidence folder C:\\Windows.old\\Evidence lies in C:\\Windows.old, which the "
       "run removes"},
      {"in Windows.old by another spelling", "c:\\WINDOWS.OLD\\.\\Evidence", 0,
       "WARN  The evidence folder c:\\WINDOWS.OLD\\.\\Evidence lies in C:\\Windows.old"},
      {"write-protected", kUsb, win32::kWriteProtect,
       "ERROR No folder for the log on E:\\Evidence (IOException: The media is write protected."},
      {"full", kUsb, win32::kDiskFull,
       "ERROR No folder for the log on E:\\Evidence (IOException: There is not enough space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CasePlatform platform;
    FakePlatform& fake = platform.fake;
    fake.files.AddDirectory(c.root);
    fake.files.AddFile("C:\\Windows.old\\x.sys", "old");
    Json order = FullOrder();
    order["target"]["volumePath"] = c.root;
    fake.files.AddFile(kOrderPath, order.dump());
    if (c.refusal != 0) {
      fake.files.FailOn(FsOp::kCreateDirectories, std::string(kUsbRunFolder), c.refusal);
    }
    ModuleLog log;

    const ResetResult result = ResetRun(kFolder, log, true).Execute("C:\\");

    EXPECT_THAT(Joined(log.Lines()), HasSubstr(c.line));
    EXPECT_EQ(result.RunFolder, fallback_run);
    EXPECT_EQ(result.TargetKind, "Fallback");
    EXPECT_TRUE(fake.files.Exists(fallback_run + "\\reset-result.json"));
    EXPECT_TRUE(fake.files.Exists(fallback_run + "\\" + kRecordName));
    EXPECT_THAT(fake.files.Content(fallback_run + "\\reset.log").value_or(""), HasSubstr(c.line));
  }
}

// The fallback folder is the last place left: a run folder there whose log cannot be made is
// kept for the result and the record, but the run that leaves no log has not left all its
// evidence and never ends Completed.
TEST_F(ResetRunTest, ALastRunFolderWithoutItsLogIsAnErrorOfTheRun) {
  const std::string fallback_run = std::string(kFallback) + "\\TMNV-Logs\\PC-7_20260302_091504";
  ErasablePlatform platform;
  FakePlatform& fake = platform.fake;
  Json order = FullOrder();
  order["target"] = nullptr;
  order["eraseMethod"] = 0;
  fake.files.AddFile(kOrderPath, order.dump());
  fake.files.FailOn(FsOp::kOpenAppend, fallback_run + "\\reset.log", win32::kAccessDenied);
  ModuleLog log;
  Internals::SetLog(&log);

  const ResetResult result = ResetRun(kFolder, log, false).Execute("C:\\");

  Internals::SetLog(nullptr);
  EXPECT_EQ(result.RunFolder, fallback_run);
  EXPECT_FALSE(fake.files.Exists(fallback_run + "\\reset.log"));
  EXPECT_TRUE(fake.files.Exists(fallback_run + "\\reset-result.json"));
  EXPECT_EQ(result.Status, ResetStatus::CompletedWithErrors);
  EXPECT_EQ(result.Errors, std::vector<std::string>{
                               "No log file: reset.log cannot be written in the run folder"});
}

}  // namespace
}  // namespace tmnv
