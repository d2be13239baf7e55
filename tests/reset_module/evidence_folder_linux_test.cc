// Where a run on the real Linux file layer leaves its evidence when the way to it holds links,
// entries of other kinds, or is swapped while the run works. C: and E: are plain folders; a
// host folder outside every drive stands for what must never be written.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utc_time.h"
#include "base/win_path.h"
#include "module_log/module_log.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "reset_module/reset_run.h"
#include "support/file_system_wrapper.h"
#include "support/host_files.h"
#include "support/record_fixture.h"
#include "support/signed_records.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Names;
using testing::ReadAll;

constexpr char kHostText[] = "precious host file";
// The run folder of every run here: the order's computer name and the fixed start time.
constexpr char kRunFolderName[] = "PC-EV_20260105_070809";

void WriteFile(const fs::path& path, const std::string& bytes) {
  testing::WriteAll(path.string(), bytes);
}

// Runs `swap` once, when the removal of Windows.old opens it: after the run folder is made and
// before the record and the result are written, in every run.
class SwapAtWindowsOld : public testing::FileSystemWrapper {
 public:
  explicit SwapAtWindowsOld(std::function<void()> swap) : swap_(std::move(swap)) {}
  std::unique_ptr<platform::Folder> OpenFolder(const std::string& path) override {
    if (swap_ && path == "C:\\Windows.old") std::exchange(swap_, nullptr)();
    return target()->OpenFolder(path);
  }

 private:
  std::function<void()> swap_;
};

// Runs `made` with every folder the run makes, once made: the held folders it reaches from the
// roots are wrapped.
class ActAfterMaking : public testing::FileSystemWrapper {
 public:
  explicit ActAfterMaking(testing::FolderWrapper::Made made) : made_(std::move(made)) {}
  std::unique_ptr<platform::Folder> OpenFolder(const std::string& path) override {
    return std::make_unique<testing::FolderWrapper>(target()->OpenFolder(path), made_);
  }

 private:
  testing::FolderWrapper::Made made_;
};

class EvidenceFolderLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(c_ / "Order");
    fs::create_directories(e_ / "Evidence");
    WriteFile(host_ / "reset-result.json", kHostText);
    for (int i = 0; i < 20; ++i) {
      WriteFile(c_ / "Windows.old" / ("d" + std::to_string(i)) / "f.txt", "old");
    }
    const nlohmann::ordered_json order = {{"version", 1},
                                          {"jobId", "EV-1"},
                                          {"computerName", "PC-EV"},
                                          {"eraseMethod", 0},
                                          {"target", {{"volumePath", "E:\\Evidence"}}},
                                          {"recordTemplate", testing::RecordTemplateFixture()},
                                          {"recordKey", testing::NewRecordKey()}};
    WriteFile(c_ / "Order" / "reset-job.json", order.dump());
  }

  // A dry run of the real module at a fixed start time.
  ResetResult Run() {
    ModuleLog log([] { return UtcTime::FromParts(2026, 1, 5, 7, 8, 9); });
    ResetRun run("C:\\Order", log, /*dry_run=*/true,
                 [] { return UtcTime::FromParts(2026, 1, 5, 7, 8, 9); });
    ResetResult result = run.Execute("C:\\");
    lines_ = log.Lines();
    log.Dispose();
    return result;
  }

  // The host folder holds its one file, as it was.
  void ExpectHostUntouched() {
    EXPECT_THAT(Names(host_.string()), ElementsAre("reset-result.json"));
    EXPECT_EQ(ReadAll((host_ / "reset-result.json").string()), kHostText);
  }

  // A whole log, result and record in the folder.
  void ExpectWholeEvidence(const fs::path& folder) {
    const std::vector<std::string> names = Names(folder.string());
    ASSERT_EQ(names.size(), 3u) << folder;
    EXPECT_THAT(ReadAll((folder / "reset-result.json").string()), HasSubstr("\"status\""));
    EXPECT_THAT(ReadAll((folder / "reset.log").string()), HasSubstr("INFO  Done: "));
    for (const std::string& name : names) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name))) << name;
    }
  }

  fs::path Logs() const { return e_ / "Evidence" / "TMNV-Logs"; }
  fs::path Fallback() const { return c_ / "Recovery" / "OEM" / "TmNorvane-Nachweis" / "TMNV-Logs"; }

  testing::TempFolder temp_;
  const fs::path c_ = fs::path(temp_.Path()) / "c";
  const fs::path e_ = fs::path(temp_.Path()) / "e";
  const fs::path host_ = fs::path(temp_.Path()) / "host";
  testing::ScopedEnv drives_{"TMNV_DRIVES", "C=" + c_.string() + ";E=" + e_.string()};
  std::vector<std::string> lines_;
};

// A link on the way to the run folder, placed before the run, is never followed. A link at the
// order's evidence folder refuses the target with its ERROR line, and the evidence goes whole
// to the fallback; one at "TMNV-Logs" is passed by the next free name on the same target.
TEST_F(EvidenceFolderLinuxTest, LinkOnTheWayIsNeverFollowed) {
  const struct {
    const char* link;
    fs::path run_folder;
    const char* kind;
  } cases[] = {
      {"Evidence", Fallback() / kRunFolderName, "Fallback"},
      {"Evidence/TMNV-Logs", e_ / "Evidence" / "TMNV-Logs_2" / kRunFolderName, "USB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(e_ / "Evidence");
    fs::remove_all(c_ / "Recovery");
    fs::create_directories((e_ / c.link).parent_path());
    fs::create_directory_symlink(host_, e_ / c.link);

    const ResetResult result = Run();

    ExpectHostUntouched();
    EXPECT_EQ(result.TargetKind, c.kind);
    ExpectWholeEvidence(c.run_folder);
    bool refused = false;
    for (const std::string& line : lines_) {
      refused = refused || line.find("ERROR No folder for the log on E:\\Evidence") !=
                               std::string::npos;
    }
    EXPECT_EQ(refused, std::string(c.kind) == "Fallback");
    SetUp();  // the order was deleted by the run
  }
}

// The log of a run whose order cannot be read goes to the fallback folder, reached the same
// way: a link on the way there is refused with the WARN line, and nothing is made behind it.
TEST_F(EvidenceFolderLinuxTest, FallbackLogWithoutAnOrderFollowsNoLink) {
  fs::remove(c_ / "Order" / "reset-job.json");
  fs::create_directory_symlink(host_, c_ / "Recovery");

  const ResetResult result = Run();

  EXPECT_EQ(result.Status, ResetStatus::NoOrder);
  ExpectHostUntouched();
  bool warned = false;
  for (const std::string& line : lines_) {
    warned = warned || line.find("WARN  Log file C:\\Recovery\\OEM\\TmNorvane-Nachweis\\reset.log "
                                 "cannot be written") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}

// Whatever stands at the run folder's name (the name is known to the second), the run takes
// the next name on its own target, never the fallback on the volume it erases.
TEST_F(EvidenceFolderLinuxTest, AnyEntryAtTheRunFolderNameTakesTheNextName) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"file", [](const fs::path& at) { WriteFile(at, "x"); }},
      {"pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"link that leads nowhere",
       [this](const fs::path& at) { fs::create_symlink(host_ / "nowhere", at); }},
      {"link to a folder", [this](const fs::path& at) { fs::create_directory_symlink(host_, at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Logs());
    fs::create_directories(Logs());
    c.plant(Logs() / kRunFolderName);

    const ResetResult result = Run();

    ExpectHostUntouched();
    EXPECT_EQ(result.TargetKind, "USB");
    EXPECT_EQ(result.RunFolder, "E:\\Evidence\\TMNV-Logs\\" + std::string(kRunFolderName) + "_2");
    ExpectWholeEvidence(Logs() / (std::string(kRunFolderName) + "_2"));
    EXPECT_FALSE(fs::exists(Fallback()));
    SetUp();
  }
}

// A hard link to a host file put at the log's name in the run folder the moment the folder is
// made, before the run opens its log there: the log never reaches that file. The target is
// refused, and the evidence goes whole to the fallback.
TEST_F(EvidenceFolderLinuxTest, HardLinkAtTheLogsNameInTheNewRunFolderIsNeverAppendedTo) {
  bool planted = false;
  ActAfterMaking planting([&](const platform::Folder& folder) {
    if (planted || PathFileName(folder.Path()) != kRunFolderName) return;
    planted = ::link((host_ / "reset-result.json").c_str(),
                     (Logs() / kRunFolderName / "reset.log").c_str()) == 0;
  });
  const platform::ScopedPlatform scope(platform::Platform{.files = &planting});

  const ResetResult result = Run();

  ASSERT_TRUE(planted);
  ExpectHostUntouched();
  EXPECT_EQ(result.TargetKind, "Fallback");
  ExpectWholeEvidence(Fallback() / kRunFolderName);
}

// The run folder moved away and a link to a host folder put at its name while the run works:
// the record and the result still go into the folder the run made, wherever it is now, and
// the host file of the result's name stays as it was.
TEST_F(EvidenceFolderLinuxTest, RunFolderSwappedForALinkKeepsTheEvidence) {
  const fs::path moved = e_ / "Evidence" / "moved";
  SwapAtWindowsOld swapping([&] {
    fs::rename(Logs() / kRunFolderName, moved);
    fs::create_directory_symlink(host_, Logs() / kRunFolderName);
  });
  const platform::ScopedPlatform scope(platform::Platform{.files = &swapping});

  const ResetResult result = Run();

  ExpectHostUntouched();
  ExpectWholeEvidence(moved);
  ASSERT_TRUE(result.RecordFile.has_value());
  EXPECT_THAT(*result.RecordFile, StartsWith("E:\\Evidence\\TMNV-Logs\\PC-EV_20260105_070809\\"));
}

// A racer moves every folder that stands at the run folder's name away and puts a link to a
// host folder there, from the moment the run folder appears to the end of the run: nothing is
// ever written through the link, and the run's evidence is whole in the folder it made.
TEST_F(EvidenceFolderLinuxTest, RacerSwappingTheRunFolderWritesNothingOutside) {
  for (int i = 0; i < 2000; ++i) {
    WriteFile(c_ / "Windows.old" / "many" / ("f" + std::to_string(i)), "old");
  }
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread racer([&] {
    const fs::path name = Logs() / kRunFolderName;
    while (!done) {
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const fs::path away = e_ / ("away_" + std::to_string(swaps.load()));
      if (::rename(name.c_str(), away.c_str()) == 0 &&
          ::symlink(host_.c_str(), name.c_str()) == 0) {
        ++swaps;
      }
    }
  });

  const ResetResult result = Run();
  done = true;
  racer.join();

  ASSERT_GT(swaps.load(), 0);
  ExpectHostUntouched();
  // Swapped once held, the folder took the evidence where it was moved; swapped the moment it
  // was made, before it was held, the run took the next name.
  ASSERT_TRUE(result.RunFolder.has_value());
  const std::string taken(PathFileName(*result.RunFolder));
  ExpectWholeEvidence(taken == kRunFolderName ? e_ / "away_0" : Logs() / taken);
  EXPECT_TRUE(result.RecordFile.has_value());
}

}  // namespace
}  // namespace tmnv
