// The built program and the places its evidence goes: pipes and links planted at the names of
// the evidence files, evidence roots the run cannot use, and a second run on a volume that one
// run holds. Needs root and loop devices.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/record_fixture.h"
#include "support/run_program.h"
#include "support/signed_records.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using testing::LoopVolume;
using testing::Names;
using testing::ReadAll;
using testing::VolumeKind;

constexpr char kVictimText[] = "a file of the host, outside every drive";
constexpr char kRecordTail[] = "_00112233445566778899aabbccddeeff.tmnv";

void WriteFile(const fs::path& path, const std::string& bytes) {
  testing::WriteAll(path.string(), bytes);
}

// A lock on a folder, as another run on that volume holds it.
class HeldFolder {
 public:
  explicit HeldFolder(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldFolder() { ::close(fd_); }

 private:
  int fd_;
};

class EvidenceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
    c_ = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 64});
    c_path_ = c_->MountPoint();
    e_path_ = e_.Path();
    WriteFile(c_path_ / "Windows.old" / "Users" / "bob" / "n.txt", "old");
    WriteFile(c_path_ / "Windows" / "System32" / "live.dll", "live");
    fs::create_directories(e_path_ / "Evidence");
    WriteFile(Victim(), kVictimText);
  }

  Json Order(const std::string& volume_path = "E:\\Evidence") const {
    return Json{{"version", 1},
                {"jobId", "EV-1"},
                {"computerName", "PC-EV"},
                {"eraseMethod", 0},
                {"target", {{"volumePath", volume_path}}},
                {"recordTemplate", testing::RecordTemplateFixture()},
                {"recordKey", key_}};
  }
  void PutOrder(const Json& order) { WriteFile(OrderFile(), order.dump()); }
  fs::path OrderFile() const { return c_path_ / "Order" / "reset-job.json"; }
  fs::path Fallback() const { return c_path_ / "Recovery" / "OEM" / "TmNorvane-Nachweis"; }
  fs::path Victim() const { return fs::path(victim_.Path()) / "victim.txt"; }

  testing_support::ProgramOutput Run(bool dry_run, const std::string& drives = "",
                                     const std::string& volume = "C:\\") {
    std::vector<std::string> args = {"--folder", "C:\\Order\\", "--volume", volume};
    if (dry_run) args.push_back("--dry-run");
    const std::string map = drives.empty()
                                ? "C=" + c_path_.string() + ";E=" + e_path_.string()
                                : drives;
    const testing_support::ProgramOutput out = testing_support::RunProgram(
        TMNV_BINARY, args, {"TMNV_DRIVES=" + map}, work_.Path(),
        {.timeout_ms = 120'000});
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_code, 0);
    return out;
  }

  // The one run folder below an evidence root.
  fs::path OnlyRunFolder(const fs::path& root) const {
    const std::vector<std::string> names = Names((root / "TMNV-Logs").string());
    EXPECT_EQ(names.size(), 1u) << root;
    return names.size() == 1 ? root / "TMNV-Logs" / names[0] : fs::path();
  }

  // A run folder holding exactly a whole log, a whole result and the signed record.
  void ExpectWholeEvidence(const fs::path& run_folder, const char* status) {
    std::vector<std::string> names = Names(run_folder.string());
    ASSERT_EQ(names.size(), 3u) << run_folder;
    for (const std::string& name : names) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(run_folder / name))) << name;
    }
    const std::string result = ReadAll((run_folder / "reset-result.json").string());
    EXPECT_THAT(result, StartsWith("{\r\n"));
    EXPECT_THAT(result, EndsWith("\r\n}"));
    EXPECT_THAT(result, HasSubstr(std::string("\"status\": \"") + status + "\""));
    EXPECT_THAT(result, HasSubstr("\"recordFile\": \"" ));
    EXPECT_THAT(ReadAll((run_folder / "reset.log").string()), HasSubstr("INFO  Done: "));
  }

  std::unique_ptr<LoopVolume> c_;
  testing::TempFolder e_;
  testing::TempFolder victim_;
  testing::TempFolder work_;
  fs::path c_path_;
  fs::path e_path_;
  std::string key_ = testing::NewRecordKey();
};

// A pipe at the result's name and a link to a host file at the record's name, planted in the
// run folder while the run erases: the run neither waits on the pipe nor writes through the
// link; both names end as whole files of the run.
TEST_F(EvidenceFilesTest, PipeAndLinkAtTheEvidenceNamesAreReplaced) {
  PutOrder(Order());
  std::atomic<bool> done{false};
  std::atomic<bool> planted{false};
  std::thread planter([&] {
    const fs::path logs = e_path_ / "Evidence" / "TMNV-Logs";
    while (!done && !planted) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(logs, ec)) {
        const std::string folder = entry.path().filename().string();
        const std::string stamp = folder.substr(folder.size() - 15);
        const fs::path record = entry.path() / ("ErasureRecord_" + stamp + kRecordTail);
        planted = ::mkfifo((entry.path() / "reset-result.json").c_str(), 0644) == 0 &&
                  ::symlink(Victim().c_str(), record.c_str()) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  const testing_support::ProgramOutput out = Run(/*dry_run=*/false);
  done = true;
  planter.join();

  ASSERT_TRUE(planted);
  EXPECT_EQ(ReadAll(Victim().string()), kVictimText);
  const fs::path run_folder = OnlyRunFolder(e_path_ / "Evidence");
  ExpectWholeEvidence(run_folder, "Completed");
  EXPECT_THAT(out.out, Not(HasSubstr("ERROR")));
  EXPECT_EQ(ReadAll((c_path_ / "Windows" / "System32" / "live.dll").string()), "live");
}

// Evidence roots the run cannot use leave the evidence in the fallback folder: one inside the
// Windows.old the run removes (named there, or a drive mapped there) and a read-only one.
TEST_F(EvidenceFilesTest, UnusableEvidenceRootsTakeTheFallback) {
  struct Case {
    const char* name;
    std::string volume_path;
    std::string drives;  // empty: C: and E: as usual
    bool read_only_e = false;
    // Why the fallback took the evidence, as the console's "Evidence:" line says it.
    std::string why = {};
  };
  const fs::path in_old = c_path_ / "Windows.old" / "ev";
  const Case cases[] = {
      {"named in Windows.old", "C:\\Windows.old\\ev", "", false,
       "the USB folder C:\\Windows.old\\ev is not used"},
      {"drive mapped into Windows.old", "F:\\",
       "C=" + c_path_.string() + ";F=" + in_old.string(), false, "the USB folder F:\\ is not used"},
      {"read-only stick", "E:\\Evidence", "", true, "no run folder can be made on E:\\Evidence"},
      {"missing folder on the stick", "E:\\NoSuch", "", false,
       "the USB folder E:\\NoSuch is not there: "},
      // The drive is not mapped at all: the line says how to map it.
      {"unmapped drive", "E:\\Evidence", "C=" + c_path_.string(), false,
       "the USB folder E:\\Evidence is not there: The system cannot find the drive specified. "
       "(E:\\Evidence) TMNV_DRIVES maps no folder to E: (it maps C:)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Fallback());
    WriteFile(c_path_ / "Windows.old" / "Users" / "bob" / "n.txt", "old");
    fs::create_directories(in_old);
    PutOrder(Order(c.volume_path));
    const std::string e = e_path_.string();
    if (c.read_only_e) {
      ASSERT_EQ(testing::RunCommand("mount --bind '" + e + "' '" + e + "' && mount -o "
                                    "remount,ro,bind '" + e + "'"), 0);
    }

    const testing_support::ProgramOutput out = Run(/*dry_run=*/true, c.drives);
    if (c.read_only_e) testing::RunCommand("umount '" + e + "'");

    const fs::path run_folder = OnlyRunFolder(Fallback());
    ExpectWholeEvidence(run_folder, "NotStarted");
    EXPECT_THAT(ReadAll((run_folder / "reset-result.json").string()),
                HasSubstr("\"targetKind\": \"Fallback\""));
    EXPECT_FALSE(fs::exists(c_path_ / "Windows.old"));
    EXPECT_THAT(Names((e_path_ / "Evidence").string()), IsEmpty());
    EXPECT_THAT(out.out, Not(HasSubstr("cannot be written")));
    const std::string evidence_line =
        "INFO  Evidence: C:\\Recovery\\OEM\\TmNorvane-Nachweis\\TMNV-Logs\\" +
        run_folder.filename().string() + " (fallback: " + c.why;
    EXPECT_THAT(out.out, HasSubstr(evidence_line));
    EXPECT_THAT(ReadAll((run_folder / "reset.log").string()), HasSubstr(evidence_line));
  }
}

// Links another user put at both evidence targets before a real run. A link at "TMNV-Logs"
// is passed by the next free name, as a run folder's name is; where no folder for the evidence
// can be had at all (the order's folder itself and the fallback's first level are links), the
// run never ends "Completed" with 0 errors: the missing evidence is an error of the run, in
// its status and its "Done" line. Nothing is ever written behind a link.
TEST_F(EvidenceFilesTest, LinksAtBothEvidenceTargetsNeverLeaveARunSilentlyWithoutEvidence) {
  const struct {
    const char* name;
    std::vector<fs::path> links;
    bool evidence_kept;
  } cases[] = {
      {"TMNV-Logs on the stick and in the fallback",
       {e_path_ / "Evidence" / "TMNV-Logs", Fallback() / "TMNV-Logs"},
       true},
      {"the stick's folder and the fallback's Recovery",
       {e_path_ / "Evidence", c_path_ / "Recovery"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(e_path_ / "Evidence");
    fs::remove_all(c_path_ / "Recovery");
    for (const fs::path& link : c.links) {
      fs::create_directories(link.parent_path());
      fs::create_directory_symlink(victim_.Path(), link);
    }
    PutOrder(Order());

    const testing_support::ProgramOutput out = Run(/*dry_run=*/false);

    EXPECT_THAT(Names(victim_.Path()), ElementsAre("victim.txt"));
    EXPECT_EQ(ReadAll(Victim().string()), kVictimText);
    if (c.evidence_kept) {
      const std::vector<std::string> runs = Names((e_path_ / "Evidence" / "TMNV-Logs_2").string());
      ASSERT_EQ(runs.size(), 1u) << out.out;
      ExpectWholeEvidence(e_path_ / "Evidence" / "TMNV-Logs_2" / runs[0], "Completed");
      EXPECT_THAT(out.out, HasSubstr("INFO  Done: Completed, "));
      EXPECT_THAT(out.out, HasSubstr(" 0 errors\r\n"));
    } else {
      EXPECT_THAT(out.out, HasSubstr("ERROR No folder for the evidence: the log file, the result "
                                     "and the erasure record are not written\r\n"));
      EXPECT_THAT(out.out, HasSubstr("INFO  Done: CompletedWithErrors, "));
      EXPECT_THAT(out.out, HasSubstr(" 1 errors\r\n"));
    }
    EXPECT_EQ(ReadAll((c_path_ / "Windows" / "System32" / "live.dll").string()), "live");
  }
}

// A link at the log's name is refused, never appended through: the WARN line, and the file it
// leads to stays as it was.
TEST_F(EvidenceFilesTest, LinkAtTheLogNameIsRefused) {
  fs::create_directories(Fallback());
  fs::create_symlink(Victim(), Fallback() / "reset.log");

  const testing_support::ProgramOutput out = Run(/*dry_run=*/true);  // no order: the fallback log

  EXPECT_THAT(out.out, HasSubstr("WARN  Log file C:\\Recovery\\OEM\\TmNorvane-Nachweis\\reset.log "
                                 "cannot be written"));
  EXPECT_EQ(ReadAll(Victim().string()), kVictimText);
  EXPECT_TRUE(fs::is_symlink(Fallback() / "reset.log"));
}

// A run on a volume that another run holds ends at once: one ERROR line, exit code 0, the order
// not read or deleted, no evidence, Windows.old untouched. A run on another volume is not held
// back, and a real run then completes with the live files as they were.
TEST_F(EvidenceFilesTest, SecondRunOnAHeldVolumeDoesNothing) {
  PutOrder(Order());
  const std::string order_text = ReadAll(OrderFile().string());
  {
    const HeldFolder held(c_path_);
    const testing_support::ProgramOutput out = Run(/*dry_run=*/false);
    std::vector<std::string> errors;
    for (size_t at = out.out.find("ERROR "); at != std::string::npos;
         at = out.out.find("ERROR ", at + 1)) {
      errors.push_back(out.out.substr(at, out.out.find("\r\n", at) - at));
    }
    EXPECT_THAT(errors, ElementsAre("ERROR Another reset module run is in progress on C:\\; "
                                    "nothing is done"));
    EXPECT_EQ(ReadAll(OrderFile().string()), order_text);
    EXPECT_THAT(Names((e_path_ / "Evidence").string()), IsEmpty());
    EXPECT_FALSE(fs::exists(Fallback()));
    EXPECT_EQ(ReadAll((c_path_ / "Windows.old" / "Users" / "bob" / "n.txt").string()), "old");
  }
  {
    // Another volume held: this one runs.
    testing::TempFolder other;
    const HeldFolder held(other.Path());
    Run(/*dry_run=*/false);
  }
  ExpectWholeEvidence(OnlyRunFolder(e_path_ / "Evidence"), "Completed");
  EXPECT_EQ(ReadAll((c_path_ / "Windows" / "System32" / "live.dll").string()), "live");
  EXPECT_FALSE(fs::exists(OrderFile()));
}

}  // namespace
}  // namespace tmnv
