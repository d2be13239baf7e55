// The built program on loop-mounted volumes: a Windows volume C: and a USB stick E:, an order
// file, and what the run leaves behind. Needs root and loop devices.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reset_order/record_key.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/record_fixture.h"
#include "support/run_program.h"
#include "support/signed_records.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using testing::LoopVolume;
using testing::VolumeKind;

constexpr char kPassword[] = "pw-5ecret-Share";
constexpr char kShareUser[] = "svc-evidence-user";
constexpr char kVersionText[] = "INFO  Tamrik Norvane reset module 1.0.0.0, Windows volume C:\\";
constexpr char kStampForm[] = "0000-00-00 00:00:00Z ";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  testing::WriteAll(path.string(), bytes);
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Splits a log text at CR LF; every line must end with it.
std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "a line without CR LF at the end";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Level and text of a log line; the stamp before them must have the log's form.
std::string TextOf(const std::string& line) {
  EXPECT_GE(line.size(), 21u) << line;
  for (size_t i = 0; i < 21 && i < line.size(); ++i) {
    if (kStampForm[i] == '0') {
      EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    } else {
      EXPECT_EQ(line[i], kStampForm[i]) << line;
    }
  }
  return line.size() >= 21 ? line.substr(21) : line;
}

std::vector<std::string> Texts(const std::string& log_text) {
  std::vector<std::string> texts;
  for (const std::string& line : LogLines(log_text)) texts.push_back(TextOf(line));
  return texts;
}

// The value of a string member of the result file, as written (escapes kept).
std::string Member(const std::string& result, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  const size_t at = result.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return result.substr(start, result.find('"', start) - start);
}

// True for "yyyy-MM-ddTHH:mm:ss" with an optional fraction of 1 to 7 digits and "Z".
bool IsIsoTime(const std::string& text) {
  const std::string form = "0000-00-00T00:00:00";
  if (text.size() < form.size() + 1 || text.back() != 'Z') return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '0' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != form[i]) return false;
  }
  const std::string rest = text.substr(form.size(), text.size() - form.size() - 1);
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest.size() <= 8 && rest[0] == '.' && rest.back() != '0' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every file below a folder with its bytes (links not followed).
void CollectFiles(const fs::path& folder, std::vector<std::pair<fs::path, std::string>>& out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.emplace_back(it->path(), ReadFile(it->path()));
  }
}

class ResetEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
    c_ = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 64});
    e_ = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 64});
    c_path_ = c_->MountPoint();
    e_path_ = e_->MountPoint();
    // The previous installation, and a live file beside it that must stay.
    WriteFile(c_path_ / "Windows.old" / "Windows" / "System32" / "config" / "SAM", "old hive");
    WriteFile(c_path_ / "Windows.old" / "Users" / "anna" / "Desktop" / "notes.txt", "old notes");
    WriteFile(c_path_ / "Windows" / "System32" / "live.dll", "live");
    fs::create_directories(e_path_ / "Evidence");
  }

  // A complete order: evidence to E:\Evidence, the share's secrets beside it, the record
  // template, an authorization and a key.
  Json FullOrder() const {
    return Json{{"version", 1},
                {"jobId", "A-1042"},
                {"createdUtc", "2026-03-01T14:05:09Z"},
                {"computerName", "B\xC3\xBCro:PC7"},
                {"windowsBefore", "Windows 11 Pro 23H2"},
                {"resetMethod", "Remove everything"},
                {"eraseMethod", 5},
                {"isSsd", false},
                {"target",
                 {{"volumePath", "E:\\Evidence"},
                  {"sharePath", "\\\\nas\\evidence"},
                  {"shareUser", kShareUser},
                  {"sharePassword", kPassword}}},
                {"keepFiles", false},
                {"recordTemplate", testing::RecordTemplateFixture()},
                {"authorization", "Ticket 4711"},
                {"recordKey", key_}};
  }
  void PutOrder(const std::string& bytes) { WriteFile(c_path_ / "Order" / "reset-job.json", bytes); }
  fs::path OrderFile() const { return c_path_ / "Order" / "reset-job.json"; }

  testing_support::ProgramOutput Run(std::vector<std::string> args,
                                     const std::string& extra_drive = "") {
    const testing_support::ProgramOutput out = testing_support::RunProgram(
        TMNV_BINARY, args,
        {"TMNV_DRIVES=C=" + c_path_.string() + ";E=" + e_path_.string() + extra_drive,
         "TZ=Pacific/Kiritimati"},
        work_.Path());
    EXPECT_EQ(out.signal, 0);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.err, "");
    // Nothing is ever written relative to the current folder.
    EXPECT_THAT(Names(work_.Path()), IsEmpty());
    return out;
  }
  testing_support::ProgramOutput DryRun() {
    return Run({"--folder", "C:\\Order\\", "--volume", "C:\\", "--dry-run"});
  }

  // The one run folder below an evidence root.
  fs::path OnlyRunFolder(const fs::path& root) const {
    const std::vector<std::string> names = Names(root / "TMNV-Logs");
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : root / "TMNV-Logs" / names[0];
  }

  std::unique_ptr<LoopVolume> c_;
  std::unique_ptr<LoopVolume> e_;
  fs::path c_path_;
  fs::path e_path_;
  testing::TempFolder work_;
  std::string key_ = testing::NewRecordKey();
};

// A dry run leaves exactly: the order deleted, Windows.old gone, and on the stick the run
// folder with the log (version line first, replayed lines, CR LF), the result file (byte for
// byte) and the signed record.
TEST_F(ResetEndToEndTest, DryRunLeavesTheRunFolderOnTheStick) {
  PutOrder(FullOrder().dump());

  const testing_support::ProgramOutput out = DryRun();

  EXPECT_FALSE(fs::exists(OrderFile()));
  EXPECT_FALSE(fs::exists(c_path_ / "Windows.old"));
  EXPECT_EQ(ReadFile(c_path_ / "Windows" / "System32" / "live.dll"), "live");
  EXPECT_THAT(Names(c_path_), ElementsAre("Order", "Windows", "lost+found"));
  EXPECT_THAT(Names(e_path_ / "Evidence"), ElementsAre("TMNV-Logs"));

  const fs::path run_folder = OnlyRunFolder(e_path_ / "Evidence");
  const std::string folder_name = run_folder.filename().string();
  ASSERT_THAT(folder_name, StartsWith("B\xC3\xBCro_PC7_"));
  const std::string stamp = folder_name.substr(folder_name.size() - 15);
  const std::string record_name = "ErasureRecord_" + stamp + "_00112233445566778899aabbccddeeff.tmnv";
  EXPECT_THAT(Names(run_folder), ElementsAre(record_name, "reset-result.json", "reset.log"));

  // The result file, byte for byte. Its times come from the run's clock: their form is checked,
  // the start against the folder's stamp.
  const std::string result = ReadFile(run_folder / "reset-result.json");
  const std::string started = Member(result, "startedUtc");
  const std::string ended = Member(result, "endedUtc");
  EXPECT_TRUE(IsIsoTime(started)) << started;
  EXPECT_TRUE(IsIsoTime(ended)) << ended;
  EXPECT_EQ(started.substr(0, 4) + started.substr(5, 2) + started.substr(8, 2) + "_" +
                started.substr(11, 2) + started.substr(14, 2) + started.substr(17, 2),
            stamp);
  const std::string folder = "E:\\\\Evidence\\\\TMNV-Logs\\\\B\\u00FCro_PC7_" + stamp;
  const std::string expected =
      "{\r\n"
      "  \"jobId\": \"A-1042\",\r\n"
      "  \"startedUtc\": \"" + started + "\",\r\n"
      "  \"endedUtc\": \"" + ended + "\",\r\n"
      "  \"status\": \"NotStarted\",\r\n"
      "  \"volume\": \"C:\\\\\",\r\n"
      "  \"fileSystem\": null,\r\n"
      "  \"method\": null,\r\n"
      "  \"targetKind\": \"USB\",\r\n"
      "  \"runFolder\": \"" + folder + "\",\r\n"
      "  \"oldWindowsRemoved\": true,\r\n"
      "  \"volumeSizeBytes\": null,\r\n"
      "  \"recordFile\": \"" + folder + "\\\\" + record_name + "\",\r\n"
      "  \"freeSpaceBytes\": 0,\r\n"
      "  \"fileSystemRecordBytes\": 0,\r\n"
      "  \"deleteNotificationOn\": null,\r\n"
      "  \"fileLevelTrimBytes\": null,\r\n"
      "  \"errors\": []\r\n"
      "}";
  EXPECT_EQ(result, expected);

  // The log: the version line first, then the lines written before it was attached, then the
  // rest; the console shows the same lines (none of them is a DEBUG line).
  const std::string log = ReadFile(run_folder / "reset.log");
  const std::string record_path =
      "E:\\Evidence\\TMNV-Logs\\B\xC3\xBCro_PC7_" + stamp + "\\" + record_name;
  EXPECT_THAT(Texts(log),
              ElementsAre(kVersionText,
                          "INFO  Evidence: E:\\Evidence\\TMNV-Logs\\B\xC3\xBCro_PC7_" + stamp,
                          "INFO  Order A-1042 of 03/01/2026 14:05:09, computer B\xC3\xBCro:PC7, "
                          "Windows before: Windows 11 Pro 23H2, reset by Remove everything",
                          "WARN  C:\\Windows.old is still there and is deleted",
                          "WARN  Dry run: the free space of C:\\ is not overwritten",
                          "INFO  Done: NotStarted, 0 bytes of free space overwritten, 0 errors",
                          "INFO  Erasure record " + record_path + ", authorized by the installation"));
  EXPECT_EQ(out.out, log);

  // The record: signed, completed from a run that did not erase.
  const Json record = Json::parse(testing::VerifiedSignedContent(ReadFile(run_folder / record_name)));
  EXPECT_EQ(record["job"]["status"], "Error");
  EXPECT_EQ(record["reset"]["authorization"], "Ticket 4711");
  EXPECT_EQ(record["targets"][0]["partition"]["volume"], "C:");
}

// With keepFiles the order stays; without a template only the log and the result are there.
TEST_F(ResetEndToEndTest, KeptOrderWithoutTemplateLeavesLogAndResult) {
  Json order = FullOrder();
  order["keepFiles"] = true;
  order["recordTemplate"] = nullptr;
  PutOrder(order.dump());

  DryRun();

  EXPECT_TRUE(fs::exists(OrderFile()));
  EXPECT_FALSE(fs::exists(c_path_ / "Windows.old"));
  const fs::path run_folder = OnlyRunFolder(e_path_ / "Evidence");
  EXPECT_THAT(Names(run_folder), ElementsAre("reset-result.json", "reset.log"));
  EXPECT_THAT(ReadFile(run_folder / "reset-result.json"), HasSubstr("\"recordFile\": null,\r\n"));
}

// No order: the version line and the ERROR line on the console and in the fallback folder's
// log; nothing else happens.
TEST_F(ResetEndToEndTest, NoOrderLeavesOnlyTheFallbackLog) {
  const testing_support::ProgramOutput out = DryRun();

  const fs::path fallback = c_path_ / "Recovery" / "OEM" / "TmNorvane-Nachweis";
  EXPECT_THAT(Names(fallback), ElementsAre("reset.log"));
  const std::string log = ReadFile(fallback / "reset.log");
  const std::vector<std::string> texts = Texts(log);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], kVersionText);
  EXPECT_THAT(texts[1], StartsWith("ERROR The order C:\\Order\\reset-job.json cannot be read; "
                                   "nothing is erased (DirectoryNotFoundException: "));
  EXPECT_EQ(out.out, log);
  EXPECT_TRUE(fs::exists(c_path_ / "Windows.old" / "Users" / "anna" / "Desktop" / "notes.txt"));
  EXPECT_THAT(Names(e_path_ / "Evidence"), IsEmpty());
}

// The order's stick is not there: the fallback folder on the Windows volume takes the evidence.
// An order without a target goes there at once.
TEST_F(ResetEndToEndTest, MissingStickAndNoTargetBothTakeTheFallback) {
  struct Case {
    const char* name;
    Json target;
    std::vector<std::string> before_order;  // lines between the version line and the order line
  };
  const Case cases[] = {
      {"missing stick", {{"volumePath", "E:\\Gone"}, {"sharePath", "\\\\nas\\evidence"}},
       {"WARN  The USB stick E:\\Gone is not there", "INFO  Evidence: C:\\Recovery\\"}},
      {"no target", nullptr, {"INFO  Evidence: C:\\Recovery\\"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c_path_ / "Recovery");
    Json order = FullOrder();
    order["target"] = c.target;
    order["recordTemplate"] = nullptr;
    PutOrder(order.dump());

    DryRun();

    const fs::path run_folder = OnlyRunFolder(c_path_ / "Recovery" / "OEM" / "TmNorvane-Nachweis");
    const std::string result = ReadFile(run_folder / "reset-result.json");
    EXPECT_THAT(result, HasSubstr("\"targetKind\": \"Fallback\",\r\n"));
    EXPECT_THAT(result, HasSubstr("\"runFolder\": \"C:\\\\Recovery\\\\OEM\\\\TmNorvane-Nachweis\\\\"
                                  "TMNV-Logs\\\\B\\u00FCro_PC7_"));
    const std::vector<std::string> texts = Texts(ReadFile(run_folder / "reset.log"));
    ASSERT_GE(texts.size(), 2 + c.before_order.size());
    EXPECT_EQ(texts[0], kVersionText);
    for (size_t i = 0; i < c.before_order.size(); ++i) {
      EXPECT_THAT(texts[1 + i], StartsWith(c.before_order[i]));
    }
    EXPECT_THAT(texts[1 + c.before_order.size()], StartsWith("INFO  Order A-1042 of "));
    EXPECT_THAT(Names(e_path_ / "Evidence"), IsEmpty());
  }
}

// Orders that cannot be read end as a run without an order; orders the reader takes (UTF-16
// with its mark, invalid UTF-8 inside a text, nesting within the limit) run as any other.
// Never a crash, always exit code 0.
TEST_F(ResetEndToEndTest, BadOrdersEndAsTheReaderDecides) {
  const std::string deep_ok = "{\"jobId\": \"deep\", \"x\": " + std::string(63, '[') +
                              std::string(63, ']') + "}";
  const std::string deep_bad = "{\"jobId\": \"deep\", \"x\": " + std::string(64, '[') +
                               std::string(64, ']') + "}";
  std::string utf16 = "\xFF\xFE";
  for (const char ch : std::string(R"({"jobId": "utf16", "keepFiles": true})")) {
    utf16 += ch;
    utf16 += '\0';
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* failure;             // none: the order is read
    const char* result_job_id;       // as the result file writes it
  };
  const Case cases[] = {
      {"not JSON", "reset please", "JsonException", nullptr},
      {"a comment", "{\"jobId\": \"a\" /* kept */}", "JsonException", nullptr},
      {"version 2", "{\"version\": 2}", "InvalidDataException", nullptr},
      {"a string where a number belongs", "{\"eraseMethod\": \"5\"}", "JsonException", nullptr},
      {"1e400", "{\"eraseMethod\": 1e400}", "JsonException", nullptr},
      {"nesting 65 deep", deep_bad, "JsonException", nullptr},
      {"nesting 64 deep", deep_ok, nullptr, "deep"},
      {"UTF-16 with its mark", utf16, nullptr, "utf16"},
      {"invalid UTF-8 in a text", "{\"jobId\": \"A\xFF\xC3\x28-1\"}", nullptr,
       "A\\uFFFD\\uFFFD(-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c_path_ / "Recovery");
    PutOrder(c.bytes);

    const testing_support::ProgramOutput out = DryRun();

    const fs::path fallback = c_path_ / "Recovery" / "OEM" / "TmNorvane-Nachweis";
    if (c.failure) {
      const std::vector<std::string> texts = Texts(ReadFile(fallback / "reset.log"));
      ASSERT_EQ(texts.size(), 2u);
      EXPECT_THAT(texts[1], StartsWith(std::string("ERROR The order C:\\Order\\reset-job.json cannot "
                                                   "be read; nothing is erased (") + c.failure));
      EXPECT_TRUE(fs::exists(OrderFile()));
      EXPECT_FALSE(fs::exists(fallback / "TMNV-Logs"));
      EXPECT_THAT(out.out, Not(HasSubstr("kept")));  // no text of the file in any message
    } else {
      const fs::path run_folder = OnlyRunFolder(fallback);
      const std::string result = ReadFile(run_folder / "reset-result.json");
      EXPECT_EQ(Member(result, "jobId"), c.result_job_id);
      EXPECT_THAT(result, HasSubstr("\"status\": \"NotStarted\",\r\n"));
      EXPECT_TRUE(std::all_of(result.begin(), result.end(),
                              [](char ch) { return ch > 0 && ch < 0x7F; }));
    }
  }
}

// An empty volume is not the current folder: nothing is removed, nothing erased, and the
// evidence lands only on the stick the order names.
TEST_F(ResetEndToEndTest, EmptyVolumeIsNeverTakenAsTheCurrentFolder) {
  Json order = FullOrder();
  order["recordTemplate"] = nullptr;
  PutOrder(order.dump());
  // A Windows.old in the current folder would be the victim of a relative path.
  fs::create_directories(work_.Path() + "/Windows.old");

  const testing_support::ProgramOutput out = testing_support::RunProgram(
      TMNV_BINARY, {"--folder", "C:\\Order\\", "--volume", ""},
      {"TMNV_DRIVES=C=" + c_path_.string() + ";E=" + e_path_.string()}, work_.Path());

  EXPECT_EQ(out.exit_code, 0);
  EXPECT_THAT(Names(work_.Path()), ElementsAre("Windows.old"));
  EXPECT_TRUE(fs::exists(c_path_ / "Windows.old"));
  const fs::path run_folder = OnlyRunFolder(e_path_ / "Evidence");
  const std::string result = ReadFile(run_folder / "reset-result.json");
  EXPECT_THAT(result, HasSubstr("\"status\": \"VolumeNotAvailable\",\r\n"));
  EXPECT_THAT(result, HasSubstr("\"volume\": \"\",\r\n"));
  EXPECT_THAT(out.out, HasSubstr("ERROR The Windows volume  cannot be opened; the free space is "
                                 "not overwritten (ArgumentException: "));
}

// A whole order through the program, its evidence on a share: the share password and the
// record key (as text and as bytes) appear in nothing the program wrote.
TEST_F(ResetEndToEndTest, SecretsAppearInNothingWritten) {
  Json order = FullOrder();
  order["target"] = {{"sharePath", "\\\\nas\\evidence"},
                     {"shareUser", kShareUser},
                     {"sharePassword", kPassword}};
  PutOrder(order.dump());
  fs::create_directories(e_path_ / "share");

  const testing_support::ProgramOutput out =
      Run({"--folder", "C:\\Order\\", "--volume", "C:\\", "--dry-run"},
          ";\\\\nas\\evidence=" + (e_path_ / "share").string());

  const fs::path run_folder = OnlyRunFolder(e_path_ / "share");
  EXPECT_THAT(ReadFile(run_folder / "reset-result.json"),
              HasSubstr("\"targetKind\": \"Network\",\r\n"));
  EXPECT_EQ(Names(run_folder).size(), 3u);  // log, result and record

  const std::optional<SecretBytes> key_bytes = DecodeBase64(key_);
  ASSERT_TRUE(key_bytes);
  const std::string key_der(key_bytes->Bytes().begin(), key_bytes->Bytes().end());
  std::vector<std::pair<fs::path, std::string>> written = {{"stdout", out.out}, {"stderr", out.err}};
  CollectFiles(c_path_, written);
  CollectFiles(e_path_, written);
  ASSERT_GE(written.size(), 5u);
  for (const auto& [path, bytes] : written) {
    SCOPED_TRACE(path.string());
    EXPECT_THAT(bytes, Not(HasSubstr(kPassword)));
    EXPECT_THAT(bytes, Not(HasSubstr(key_)));
    EXPECT_THAT(bytes, Not(HasSubstr(key_der)));
    EXPECT_THAT(bytes, Not(HasSubstr(kShareUser)));
  }
}

// Order files that are no regular files, or are too large, or need more memory than there is:
// each is an order that cannot be read, the run ends at once with the fallback log. A pipe,
// socket or device standing where the fallback log goes is never written to and never waited
// for.
TEST_F(ResetEndToEndTest, SpecialAndHugeOrdersEndAsOrdersThatCannotBeRead) {
  const fs::path order_folder = c_path_ / "Order";
  const fs::path fallback = c_path_ / "Recovery" / "OEM" / "TmNorvane-Nachweis";
  std::string numbers = "{\"x\": [1";
  while (numbers.size() < 15 * 1024 * 1024) numbers += ",1";
  numbers += "]}";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* failure;           // start of the failure suffix
    uint64_t address_space = 0;    // the program's memory limit, 0: none
    bool fallback_log_refused = false;
  };
  const Case cases[] = {
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(OrderFile().c_str(), 0644), 0); },
       "(UnauthorizedAccessException: Access is denied. (open, not a regular file, "},
      {"a socket",
       [&] {
         const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = OrderFile().string();
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(sock);
       },
       "(IOException: The device is not ready. (open, "},
      // A link at the order's name is never read through, whatever it leads to.
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", OrderFile()); },
       "(IOException: The file cannot be accessed by the system. (read, changed meanwhile, "},
      {"more than 16 MiB", [&] { PutOrder(numbers + std::string(2 * 1024 * 1024, ' ')); },
       "(InvalidDataException: The file is larger than 16 MiB (16777216 bytes), the most an "
       "order may hold., HRESULT 0x80131501)"},
      {"more than memory holds", [&] { PutOrder(numbers); },
       "(IOException: Not enough memory resources are available to process this command. (read "
       "order, C:\\Order\\reset-job.json), HRESULT 0x80070008)",
       256ull * 1024 * 1024},
      {"no order, a pipe as the fallback log",
       [&] {
         fs::create_directories(fallback);
         ASSERT_EQ(::mkfifo((fallback / "reset.log").c_str(), 0644), 0);
       },
       "(FileNotFoundException: ", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(c_path_ / "Recovery");
    fs::remove_all(order_folder);
    fs::create_directories(order_folder);
    c.arrange();

    const auto started = std::chrono::steady_clock::now();
    const testing_support::ProgramOutput out = testing_support::RunProgram(
        TMNV_BINARY, {"--folder", "C:\\Order\\", "--volume", "C:\\", "--dry-run"},
        {"TMNV_DRIVES=C=" + c_path_.string() + ";E=" + e_path_.string()}, work_.Path(),
        {.timeout_ms = 60'000, .address_space_bytes = c.address_space});
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - started).count();

    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.signal, 0);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_LT(seconds, 30);
    const std::vector<std::string> texts = Texts(out.out);
    ASSERT_EQ(texts.size(), c.fallback_log_refused ? 3u : 2u) << out.out;
    EXPECT_EQ(texts[0], kVersionText);
    EXPECT_THAT(texts[1], StartsWith(std::string("ERROR The order C:\\Order\\reset-job.json cannot "
                                                 "be read; nothing is erased ") + c.failure));
    if (c.fallback_log_refused) {
      EXPECT_THAT(texts[2], StartsWith("WARN  Log file C:\\Recovery\\OEM\\TmNorvane-Nachweis\\"
                                       "reset.log cannot be written ("));
    } else {
      EXPECT_EQ(ReadFile(fallback / "reset.log"), out.out);
      EXPECT_THAT(Names(fallback), ElementsAre("reset.log"));
    }
    EXPECT_TRUE(fs::exists(c_path_ / "Windows.old"));
    EXPECT_THAT(Names(e_path_ / "Evidence"), IsEmpty());
  }
}

// Started with standard input, output or error closed: no file the run opens takes their
// place, so the log holds every line once and nothing else.
TEST_F(ResetEndToEndTest, ClosedStandardStreamsNeverDoubleTheLog) {
  const testing_support::RunOptions cases[] = {
      {.close_stdout = true},
      {.close_stdout = true, .close_stderr = true},
      {.close_stdin = true, .close_stdout = true, .close_stderr = true},
      {.close_stdin = true},
  };
  for (const testing_support::RunOptions& options : cases) {
    SCOPED_TRACE(std::to_string(options.close_stdin) + std::to_string(options.close_stdout) +
                 std::to_string(options.close_stderr));
    fs::remove_all(e_path_ / "Evidence" / "TMNV-Logs");
    WriteFile(c_path_ / "Windows.old" / "old.txt", "old");
    Json order = FullOrder();
    order["keepFiles"] = true;
    PutOrder(order.dump());

    const testing_support::ProgramOutput out = testing_support::RunProgram(
        TMNV_BINARY, {"--folder", "C:\\Order\\", "--volume", "C:\\", "--dry-run"},
        {"TMNV_DRIVES=C=" + c_path_.string() + ";E=" + e_path_.string()}, work_.Path(), options);
    EXPECT_EQ(out.exit_code, 0);

    const fs::path run_folder = OnlyRunFolder(e_path_ / "Evidence");
    const std::vector<std::string> texts = Texts(ReadFile(run_folder / "reset.log"));
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_EQ(texts[0], kVersionText);
    EXPECT_THAT(texts[1], StartsWith("INFO  Evidence: E:\\Evidence\\TMNV-Logs\\"));
    EXPECT_THAT(texts[2], StartsWith("INFO  Order A-1042 of "));
    EXPECT_THAT(texts[6], StartsWith("INFO  Erasure record "));
    EXPECT_THAT(Names(run_folder), Contains("reset-result.json"));
    if (!options.close_stdout) {
      EXPECT_EQ(out.out, ReadFile(run_folder / "reset.log"));
    }
  }
}

// Computer names that would make no valid folder name: too long for one name on the stick's
// file system (cut at the end of a character), or a Windows device name. The evidence is
// written all the same.
TEST_F(ResetEndToEndTest, ComputerNamesAlwaysGiveARunFolder) {
  std::string umlauts;
  for (int i = 0; i < 300; ++i) umlauts += "\xC3\xBC";  // 300 characters, 600 bytes
  struct Case {
    std::string computer;
    std::string folder_start;  // the computer part of the folder's name
  };
  const Case cases[] = {
      {std::string(300, 'W'), std::string(239, 'W')},
      {umlauts, umlauts.substr(0, 238)},
      {"CON", "CON"},  // CON_<stamp> is an ordinary name
      {"nul.corp", "nul_corp"},
      {"Lpt1.", "Lpt1_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder_start);
    fs::remove_all(e_path_ / "Evidence" / "TMNV-Logs");
    Json order = FullOrder();
    order["computerName"] = c.computer;
    PutOrder(order.dump());

    const testing_support::ProgramOutput out = DryRun();

    const fs::path run_folder = OnlyRunFolder(e_path_ / "Evidence");
    const std::string name = run_folder.filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.substr(0, name.size() - 16), c.folder_start);
    EXPECT_EQ(name[name.size() - 16], '_');
    EXPECT_EQ(Names(run_folder).size(), 3u);  // log, result, record
    EXPECT_THAT(ReadFile(run_folder / "reset.log"), HasSubstr("INFO  Erasure record "));
    EXPECT_THAT(out.out, Not(HasSubstr("No folder for the log")));
  }
}

// The log file made immutable in the middle of an erasure (every later write is refused with
// "operation not permitted"): the run still ends with its result and record, exit code 0.
TEST_F(ResetEndToEndTest, LogFileRefusingWritesMidRunNeverEndsTheRun) {
  Json order = FullOrder();
  order["eraseMethod"] = 5;
  PutOrder(order.dump());
  const fs::path logs = e_path_ / "Evidence" / "TMNV-Logs";
  std::atomic<bool> done{false};
  std::string locked;
  std::thread locker([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(logs, ec)) {
        const fs::path log = entry.path() / "reset.log";
        if (fs::exists(log) && testing::RunCommand("chattr +i '" + log.string() + "'") == 0) {
          locked = log.string();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const testing_support::ProgramOutput out =
      Run({"--folder", "C:\\Order\\", "--volume", "C:\\"});
  done = true;
  locker.join();
  ASSERT_FALSE(locked.empty());
  testing::RunCommand("chattr -i '" + locked + "'");

  const fs::path run_folder = OnlyRunFolder(e_path_ / "Evidence");
  const std::string result = ReadFile(run_folder / "reset-result.json");
  EXPECT_THAT(result, HasSubstr("\"status\": \"Completed"));
  EXPECT_THAT(result, HasSubstr("\"recordFile\": \"E:"));
  EXPECT_EQ(Names(run_folder).size(), 3u);
  EXPECT_THAT(out.out, HasSubstr("INFO  Done: Completed"));
  // The lines after the flag was set never reached the file: the refusal really happened.
  EXPECT_THAT(ReadFile(locked), Not(HasSubstr("INFO  Done: ")));
}

// Seven passes with the evidence on the volume being filled: while a pass holds the volume
// full, the log cannot take its lines; they reach it, in order, once there is room again, so
// the log ends complete.
TEST_F(ResetEndToEndTest, LogOnTheFilledVolumeEndsComplete) {
  Json order = FullOrder();
  order["target"] = nullptr;
  order["eraseMethod"] = 2;  // seven passes
  order["recordTemplate"] = nullptr;
  // A long order line moves the end of the log's first 4 KiB block into the lines the passes
  // write while the volume is full: those lines need a block the volume does not have.
  order["windowsBefore"] = "Windows 11 Pro 23H2 " + std::string(3050, 'x');
  PutOrder(order.dump());

  const testing_support::ProgramOutput out =
      Run({"--folder", "C:\\Order\\", "--volume", "C:\\"});

  const fs::path run_folder = OnlyRunFolder(c_path_ / "Recovery" / "OEM" / "TmNorvane-Nachweis");
  std::vector<std::string> logged;
  for (const std::string& line : LogLines(ReadFile(run_folder / "reset.log"))) {
    if (TextOf(line).rfind("DEBUG ", 0) != 0) logged.push_back(line);
  }
  const std::vector<std::string> console = LogLines(out.out);
  EXPECT_EQ(logged, console);
  int full_lines = 0;
  for (const std::string& line : console) {
    if (line.find("is full after") != std::string::npos) ++full_lines;
  }
  EXPECT_GE(full_lines, 7);
  EXPECT_THAT(ReadFile(run_folder / "reset-result.json"), HasSubstr("\"status\": \"Completed"));
}

}  // namespace
}  // namespace tmnv
