// The built program against names and paths that are no Windows names: a Windows volume C:
// (ext4, or NTFS through ntfs-3g as the README mounts it) whose Windows.old and folders hold
// entries named "..\Windows", "a\..\..\x" and the like, special files, and orders that name
// drives without a backslash or paths with U+0000 in them. Needs root and loop devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Every entry below a folder (links not followed), with the bytes of each regular file; the
// type of anything else.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    const std::string relative = fs::relative(it->path(), folder, ec).string();
    if (fs::is_regular_file(status)) {
      out[relative] = "file:" + ReadAll(it->path());
    } else if (fs::is_directory(status)) {
      out[relative] = "folder";
    } else {
      out[relative] = "other";
    }
  }
  return out;
}

// Lines of a log without their time stamps.
std::vector<std::string> Texts(const std::string& log) {
  std::vector<std::string> texts;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) end = log.size();
    texts.push_back(log.substr(start, end - start).substr(std::min<size_t>(21, end - start)));
    start = end + 2;
  }
  return texts;
}

// The text a log line shows for a name: control characters as the log escapes them.
std::string Shown(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

class HostileNamesTest : public ::testing::TestWithParam<VolumeKind> {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(GetParam());
    c_ = LoopVolume::Create({.kind = GetParam(),
                             .size_mib = 64,
                             .ntfs_windows_streams = GetParam() == VolumeKind::kNtfs});
    c_path_ = c_->MountPoint();
    fs::create_directories(e_.Path() + "/Evidence");
  }

  bool Ntfs() const { return GetParam() == VolumeKind::kNtfs; }

  void PutOrder(const Json& target, int erase_method = 0) {
    fs::create_directories(c_path_ / "Order");
    WriteFile(c_path_ / "Order" / "reset-job.json", Json{{"version", 1},
                                                         {"jobId", "H-1"},
                                                         {"computerName", "PC-H"},
                                                         {"eraseMethod", erase_method},
                                                         {"target", target}}
                                                        .dump());
  }

  // Runs the program; a run that does not end within two minutes is stopped and fails.
  testing_support::ProgramOutput Run(const std::string& volume, bool dry_run) {
    std::vector<std::string> args = {"120",         TMNV_BINARY, "--folder",
                                     "C:\\Order\\", "--volume",  volume};
    if (dry_run) args.push_back("--dry-run");
    const testing_support::ProgramOutput out = testing_support::RunProgram(
        "/usr/bin/timeout", args, {"TMNV_DRIVES=C=" + c_path_.string() + ";E=" + e_.Path()},
        work_.Path());
    EXPECT_EQ(out.exit_code, 0) << "124: the run did not end\n" << out.out;
    EXPECT_EQ(out.err, "");
    return out;
  }

  // The one run folder below an evidence root, and its result parsed.
  fs::path OnlyRunFolder(const fs::path& root) const {
    std::vector<fs::path> runs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / "TMNV-Logs", ec)) {
      runs.push_back(entry.path());
    }
    EXPECT_EQ(runs.size(), 1u) << root;
    return runs.empty() ? fs::path() : runs[0];
  }

  std::unique_ptr<LoopVolume> c_;
  fs::path c_path_;
  TempFolder e_;
  TempFolder work_;
};

// Names inside Windows.old that Windows could not hold are left where they are and named in
// the evidence; the live entries their texts would resolve to stay byte for byte, through a dry
// run and a real one. Special files are removed as entries without being opened (a FIFO would
// block). On NTFS a folder "docs\..\docs" is skipped and counted by the cluster-tip scan, which
// ends.
TEST_P(HostileNamesTest, NamesInWindowsOldNeverReachLiveEntries) {
  // The live installation and data.
  fs::create_directories(c_path_ / "Windows" / "System32");
  WriteFile(c_path_ / "Windows" / "System32" / "live.dll", "live dll");
  WriteFile(c_path_ / "Windows" / "notepad.exe", "live exe");
  WriteFile(c_path_ / "x", "live x");
  fs::create_directories(c_path_ / "docs" / "docs\\..\\docs");
  WriteFile(c_path_ / "docs" / "report.txt", std::string(1000, 'r'));
  WriteFile(c_path_ / "docs" / "docs\\..\\docs" / "inside.txt", "inside");

  // The previous installation: names that would resolve elsewhere, names with each character
  // Windows forbids, and entries that must simply go.
  const fs::path old = c_path_ / "Windows.old";
  fs::create_directories(old / "a");
  fs::create_directories(old / "Users" / "anna");
  WriteFile(old / "Users" / "anna" / "notes.txt", "old notes");
  fs::create_directories(old / "..\\Windows");
  WriteFile(old / "..\\Windows" / "inner.txt", "crafted");
  WriteFile(old / "..\\Windows\\System32\\live.dll", "crafted");
  WriteFile(old / "a" / "a\\..\\..\\x", "crafted");
  WriteFile(old / "..\\", "crafted");
  fs::create_directories(old / ".\\..");
  WriteFile(old / "...", "dots");
  struct Unusable {
    fs::path host_folder;
    std::string folder;  // as the program names it
    std::string name;
  };
  std::vector<Unusable> unusable = {
      {old, "C:\\Windows.old", "..\\Windows"},
      {old, "C:\\Windows.old", "..\\Windows\\System32\\live.dll"},
      {old / "a", "C:\\Windows.old\\a", "a\\..\\..\\x"},
      {old, "C:\\Windows.old", "..\\"},
      {old, "C:\\Windows.old", ".\\.."},
  };
  std::vector<std::string> forbidden = {"*", "?", "\"", "<", ">", "|", "\x01", "\x1F", "\n"};
  // ntfs-3g with streams_interface=windows takes a colon for a stream and lists no such name.
  if (!Ntfs()) forbidden.push_back(":");
  for (const std::string& c : forbidden) {
    const std::string name = "f" + c + "1";
    WriteFile(old / name, "crafted");
    unusable.push_back({old, "C:\\Windows.old", name});
  }
  ASSERT_EQ(::mkfifo((old / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mknod((old / "null-device").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);

  const auto outside_old = [&] {
    std::map<std::string, std::string> live = Snapshot(c_path_);
    for (auto it = live.begin(); it != live.end();) {
      it = it->first.rfind("Windows.old", 0) == 0 || it->first.rfind("Order", 0) == 0
               ? live.erase(it)
               : std::next(it);
    }
    return live;
  };
  const std::map<std::string, std::string> live = outside_old();
  ASSERT_EQ(live.at("Windows/System32/live.dll"), "file:live dll");

  std::set<std::string> named;
  for (const Unusable& entry : unusable) {
    named.insert("Windows.old: \"" + entry.name + "\" in " + entry.folder +
                 " is not deleted: Windows cannot hold its name");
  }
  const std::string count_text =
      "Windows.old: " + std::to_string(unusable.size() + 2) + " entries could not be deleted";

  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "real run");
    fs::remove_all(e_.Path() + "/Evidence/TMNV-Logs");
    PutOrder({{"volumePath", "E:\\Evidence"}});

    Run("C:\\", dry_run);

    EXPECT_EQ(outside_old(), live);
    const fs::path run_folder = OnlyRunFolder(e_.Path() + "/Evidence");
    const Json result = Json::parse(ReadAll(run_folder / "reset-result.json"));
    const std::vector<std::string> texts = Texts(ReadAll(run_folder / "reset.log"));
    EXPECT_EQ(result["oldWindowsRemoved"], false);
    EXPECT_EQ(result["status"], dry_run ? "NotStarted" : "CompletedWithErrors");
    // The first run leaves the marked entries, Windows.old\a and Windows.old; the second finds
    // the same.
    ASSERT_GE(result["errors"].size(), 1u);
    EXPECT_EQ(result["errors"][0], count_text);
    std::set<std::string> errors;
    for (size_t i = 1; i < result["errors"].size(); ++i) {
      const std::string text = result["errors"][i];
      if (text.rfind("Windows.old: ", 0) == 0) errors.insert(text);
    }
    EXPECT_EQ(errors, named);
    for (const Unusable& entry : unusable) {
      EXPECT_THAT(texts, Contains("WARN  \"" + Shown(entry.name) + "\" in " + entry.folder +
                                  " is not deleted: Windows cannot hold its name"));
      EXPECT_TRUE(fs::exists(fs::symlink_status(entry.host_folder / entry.name))) << entry.name;
    }
    // Everything with a name Windows could hold went, special files included.
    for (const char* gone : {"Users", "...", "pipe", "null-device"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(old / gone))) << gone;
    }
    if (!dry_run && Ntfs()) {
      // The scan came back: the folder whose name leads back to its parent was passed over,
      // and since its tips stay, the result names it.
      EXPECT_THAT(texts, Contains("ERROR Skipping cluster tips of \"docs\\..\\docs\" in C:\\docs: "
                                  "Windows cannot hold its name"));
      EXPECT_THAT(texts, Contains(HasSubstr("INFO  Cluster tips on C:\\: ")));
      EXPECT_THAT(result["errors"].dump(), HasSubstr("\\\"docs\\\\..\\\\docs\\\" in C:\\\\docs"));
    }
  }
}

// Drives given without a backslash: the order's stick "E:" is the root of E, and the volume
// "C" names the drive C, for the removal of Windows.old and for the erasure alike.
TEST_P(HostileNamesTest, DrivesGivenWithoutABackslash) {
  fs::create_directories(c_path_ / "Windows.old" / "Windows");
  WriteFile(c_path_ / "Windows.old" / "Windows" / "old.dll", "old");
  PutOrder({{"volumePath", "E:"}});

  const testing_support::ProgramOutput out = Run("C", /*dry_run=*/false);

  const fs::path run_folder = OnlyRunFolder(e_.Path());
  const Json result = Json::parse(ReadAll(run_folder / "reset-result.json"));
  EXPECT_EQ(result["volume"], "C");
  EXPECT_EQ(result["targetKind"], "USB");
  EXPECT_EQ(result["runFolder"], "E:\\TMNV-Logs\\" + run_folder.filename().string());
  EXPECT_EQ(result["oldWindowsRemoved"], true);
  EXPECT_EQ(result["status"], "Completed") << out.out;
  EXPECT_EQ(result["fileSystem"], Ntfs() ? "NTFS" : "ext4");
  EXPECT_GT(result["freeSpaceBytes"].get<int64_t>(), 0);
  EXPECT_FALSE(fs::exists(c_path_ / "Windows.old"));
  EXPECT_THAT(out.out, Not(HasSubstr("ERROR")));
  EXPECT_THAT(out.out, Not(HasSubstr("is not there")));
}

// A stick path with U+0000 in it names no folder, though the folder before the NUL exists: the
// run says the stick is not there, takes the fallback and ends.
TEST_P(HostileNamesTest, StickPathHoldingNulIsNotThere) {
  PutOrder({{"volumePath", std::string("E:\\Evidence") + '\0' + "zzz"}});

  const testing_support::ProgramOutput out = Run("C:\\", /*dry_run=*/true);

  EXPECT_THAT(Texts(out.out), Contains("WARN  The USB stick E:\\Evidence\\u0000zzz is not there"));
  const fs::path run_folder = OnlyRunFolder(c_path_ / "Recovery" / "OEM" / "TmNorvane-Nachweis");
  EXPECT_EQ(Json::parse(ReadAll(run_folder / "reset-result.json"))["targetKind"], "Fallback");
  EXPECT_TRUE(fs::is_empty(e_.Path() + "/Evidence"));
}

INSTANTIATE_TEST_SUITE_P(Volumes, HostileNamesTest,
                         ::testing::Values(VolumeKind::kExt4, VolumeKind::kNtfs),
                         [](const auto& info) {
                           return std::string(info.param == VolumeKind::kExt4 ? "Ext4" : "Ntfs");
                         });

}  // namespace
}  // namespace tmnv::testing
