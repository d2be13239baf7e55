#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

using ::testing::HasSubstr;

// What a run left in its evidence folder.
struct RunEvidence {
  std::string status;
  std::vector<std::string> errors;
  std::string log;
  std::string console;
};

// Cluster tips on NTFS volumes as users have them, through the program run with a real order
// (Zeros): what was in the slack of a file or stream before the run is gone from the raw image
// afterwards, or the run says it is not done and why.
class ForensicNtfs : public ::testing::Test {
 protected:
  void MakeVolume(bool windows_streams, int64_t cluster_size = 4096) {
    volume_ = LoopVolume::Create({.kind = VolumeKind::kNtfs,
                                  .size_mib = 64,
                                  .ntfs_windows_streams = windows_streams,
                                  .ntfs_cluster_size = cluster_size});
  }

  RunEvidence Run() {
    EXPECT_EQ(::mkdir((evidence_ / "Evidence").c_str(), 0755), 0);
    std::ofstream(orders_ / "reset-job.json")
        << R"({"version": 1, "jobId": "E2E-N", "computerName": "E2E", "eraseMethod": 0, )"
        << R"("isSsd": false, "target": {"volumePath": "E:\\Evidence"}})";
    const testing_support::ProgramOutput run = testing_support::RunProgram(
        TMNV_BINARY, {"--folder", orders_.Path(), "--volume", "W:\\"},
        {"TMNV_DRIVES=W=" + volume_->MountPoint() + ";E=" + evidence_.Path()}, work_.Path());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    RunEvidence evidence;
    evidence.console = run.out + run.err;
    const std::string logs = evidence_ / "Evidence/TMNV-Logs";
    std::string folder;
    if (DIR* dir = ::opendir(logs.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') folder = logs + "/" + entry->d_name;
      }
      ::closedir(dir);
    }
    const json::JsonValue result = json::Parse(ReadAll(folder + "/reset-result.json"));
    if (const json::JsonValue* status = result.Find("status")) evidence.status = status->text;
    if (const json::JsonValue* errors = result.Find("errors")) {
      for (const json::JsonValue& item : errors->items) evidence.errors.push_back(item.text);
    }
    evidence.log = ReadAll(folder + "/reset.log");
    return evidence;
  }

  // The summary line of the cluster-tip phase.
  static std::string TipSummary(const std::string& log) {
    const size_t at = log.find("INFO  Cluster tips on W:\\: ");
    if (at == std::string::npos) return "<none>";
    return log.substr(at, log.find('\n', at) - at);
  }

  void ExpectSmallFilesGone(const std::vector<std::string>& folders, int files);

  int64_t InImage(const std::string& marker) {
    return CountOccurrences(volume_->ImagePath(), marker);
  }

  std::unique_ptr<LoopVolume> volume_;
  TempFolder orders_;
  TempFolder evidence_;
  TempFolder work_;
};

// Mounted without streams_interface=windows (ntfs-3g's default), named streams cannot be
// opened, so the slack of every stream would stay. That is known before the erasure: the run
// is refused up front with what to do, before hours of an erasure that must be run again, and
// changes nothing.
TEST_F(ForensicNtfs, NamedStreamsTheMountHidesRefuseTheVolumeUpFront) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  MakeVolume(true);
  const std::string stream_marker = NewMarker("HIDDENADS");
  const std::string main_marker = NewMarker("HIDDENMAIN");
  const std::vector<std::string> with_streams = {"a.doc", "b.doc", "c.doc"};
  for (size_t i = 0; i < with_streams.size(); ++i) {
    const std::string file = volume_->HostPath(with_streams[i]);
    std::ofstream(file, std::ios::binary) << RandomContent(5000, static_cast<unsigned>(i));
    PlantTip(file + ":Zone.Identifier", RandomContent(1500, 10 + static_cast<unsigned>(i)),
             stream_marker);
  }
  PlantTip(volume_->HostPath("plain.txt"), RandomContent(1000, 20), main_marker);
  // The mount a user gets from plain "ntfs-3g device folder".
  volume_->Unmount();
  const int64_t streams_before = InImage(stream_marker);
  ASSERT_GT(streams_before, 0);
  ASSERT_GT(InImage(main_marker), 0);
  volume_->SetNtfsWindowsStreams(false);
  volume_->Mount();
  // ntfs-3g shows the streams as extended attributes there.
  EXPECT_EQ(::getxattr(volume_->HostPath("a.doc").c_str(), "user.Zone.Identifier", nullptr, 0),
            1500);

  const RunEvidence run = Run();
  volume_->Unmount();
  const int64_t streams_after = InImage(stream_marker);
  RecordProperty("stream_markers_before", std::to_string(streams_before));
  RecordProperty("stream_markers_after", std::to_string(streams_after));
  std::cout << "stream-slack markers: " << streams_before << " before, " << streams_after
            << " after; status " << run.status << "\n";
  EXPECT_EQ(run.status, "VolumeNotAvailable") << run.log;
  EXPECT_THAT(run.log, HasSubstr("W:\\ is NTFS mounted without streams_interface=windows, which "
                                 "hides the named streams whose cluster tips the erasure "
                                 "overwrites; remount it with ntfs-3g -o "
                                 "streams_interface=windows."));
  EXPECT_TRUE(run.errors.empty()) << run.log;
  EXPECT_EQ(streams_after, streams_before);
  EXPECT_GT(InImage(main_marker), 0);
}

// A folder's named stream keeps no slack. A folder deeper than any path Linux can name, and a
// folder whose name Windows cannot hold, either have the slack of their files overwritten, or
// the run is not "Completed" and its errors name them.
TEST_F(ForensicNtfs, FolderStreamsAndFoldersNoPathReaches) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  MakeVolume(true);
  const std::string folder_marker = NewMarker("DIRSTREAM");
  const std::string deep_marker = NewMarker("DEEPTIP");
  const std::string star_marker = NewMarker("STARTIP");
  const std::string plain_marker = NewMarker("PLAINTIP");
  ASSERT_EQ(::mkdir(volume_->HostPath("dir").c_str(), 0755), 0);
  PlantTip(volume_->HostPath("dir") + ":thumbs", RandomContent(2100, 1), folder_marker);
  ASSERT_EQ(::mkdir(volume_->HostPath("q*q").c_str(), 0755), 0);
  PlantTip(volume_->HostPath("q*q/hidden.txt"), RandomContent(1000, 2), star_marker);
  // 22 levels of 200-byte names: the file's path is 4,436 bytes on the drive.
  const std::string level(200, 'n');
  ASSERT_EQ(::mkdir(volume_->HostPath("Users").c_str(), 0755), 0);
  int deep = ::open(volume_->HostPath("Users").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(::mkdirat(deep, level.c_str(), 0755), 0);
    const int next = ::openat(deep, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(deep);
    deep = next;
    ASSERT_GE(deep, 0);
  }
  PlantTip("/proc/self/fd/" + std::to_string(deep) + "/deep.txt", RandomContent(1000, 3),
           deep_marker);
  ::close(deep);
  PlantTip(volume_->HostPath("plain.txt"), RandomContent(1000, 4), plain_marker);
  volume_->Unmount();
  const std::vector<std::string> markers = {folder_marker, deep_marker, star_marker,
                                            plain_marker};
  std::vector<int64_t> before;
  for (const std::string& marker : markers) {
    before.push_back(InImage(marker));
    ASSERT_GT(before.back(), 0) << marker;
  }
  volume_->Mount();

  const RunEvidence run = Run();
  volume_->Unmount();
  std::vector<int64_t> after;
  for (const std::string& marker : markers) after.push_back(InImage(marker));
  std::cout << "slack markers before > after: folder stream " << before[0] << " > " << after[0]
            << ", deep file " << before[1] << " > " << after[1] << ", file in q*q " << before[2]
            << " > " << after[2] << ", plain file " << before[3] << " > " << after[3]
            << "; status " << run.status << "\n";
  EXPECT_EQ(after[0], 0) << run.log;
  EXPECT_EQ(after[3], 0) << run.log;
  const std::string deep_folder = "W:\\Users\\" + level + "\\" + level;
  const std::pair<int64_t, std::string> unreached[] = {{after[1], deep_folder},
                                                       {after[2], "\"q*q\" in W:\\"}};
  for (const auto& [left, named] : unreached) {
    if (left == 0) continue;
    EXPECT_EQ(run.status, "CompletedWithErrors") << run.log;
    EXPECT_THAT(run.errors, ::testing::Contains(HasSubstr("ClusterTips: " + named))) << run.log;
  }
}

// An 8.3 short name is no second link: the slack of a file with one is overwritten. A file
// with a real second link keeps its slack, with or without a short name.
TEST_F(ForensicNtfs, ShortNamesAreNotHardLinks) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  MakeVolume(true);
  const std::string short_marker = NewMarker("SHORTNAME");
  const std::string same_marker = NewMarker("SAMENAME");
  const std::string linked_marker = NewMarker("LINKED");
  const std::string long_name = volume_->HostPath("LongFileName-Document.txt");
  const std::string same_name = volume_->HostPath("abc.txt");
  const std::string linked = volume_->HostPath("Linked-Spreadsheet.xls");
  const std::string long_content = RandomContent(1000, 1);
  PlantTip(long_name, long_content, short_marker);
  PlantTip(same_name, RandomContent(700, 2), same_marker);
  PlantTip(linked, RandomContent(1200, 3), linked_marker);
  auto set_short_name = [](const std::string& path, const char* name) {
    ASSERT_EQ(::setxattr(path.c_str(), "system.ntfs_dos_name", name, std::strlen(name), 0), 0)
        << path;
  };
  set_short_name(long_name, "LONGFI~1.TXT");
  set_short_name(same_name, "ABC.TXT");
  set_short_name(linked, "LINKED~1.XLS");
  ASSERT_EQ(::link(linked.c_str(), volume_->HostPath("second-link.xls").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(long_name.c_str(), &st), 0);
  ASSERT_EQ(st.st_nlink, 2u);  // ntfs-3g counts the short name
  volume_->Unmount();
  const int64_t short_before = InImage(short_marker);
  const int64_t linked_before = InImage(linked_marker);
  ASSERT_GT(short_before, 0);
  ASSERT_GT(InImage(same_marker), 0);
  ASSERT_GT(linked_before, 0);
  volume_->Mount();

  const RunEvidence run = Run();
  EXPECT_EQ(run.status, "Completed") << run.log;
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(ReadAll(long_name), long_content);
  EXPECT_THAT(TipSummary(run.log), HasSubstr("2 of 4 files overwritten"));
  volume_->Unmount();
  const int64_t short_after = InImage(short_marker);
  std::cout << "short-name slack markers: " << short_before << " before, " << short_after
            << " after; hard-linked: " << linked_before << " before, " << InImage(linked_marker)
            << " after\n";
  EXPECT_EQ(short_after, 0);
  EXPECT_EQ(InImage(same_marker), 0);
  EXPECT_EQ(InImage(linked_marker), linked_before);
}

// With 512-byte clusters, smaller than the 1 KiB file records, a small stream lives inside its
// record and has no cluster, so no tip: the run neither counts nor writes one for it, and the
// tip of a small stream in clusters of its own is still overwritten.
TEST_F(ForensicNtfs, ResidentStreamsHaveNoTip) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  MakeVolume(true, 512);
  const std::string tip_marker = NewMarker("SMALLTIP");
  struct Live {
    std::string path;
    std::string content;
    struct timespec mtime;
  };
  std::vector<Live> live;
  for (int i = 0; i < 8; ++i) {
    const std::string path = volume_->HostPath("resident" + std::to_string(i) + ".txt");
    live.push_back(
        {path, RandomContent(static_cast<size_t>(60 + 70 * i), static_cast<unsigned>(i)), {}});
    std::ofstream(path, std::ios::binary) << live.back().content;
  }
  live.push_back({volume_->HostPath("resident0.txt:Zone.Identifier"), RandomContent(90, 30), {}});
  std::ofstream(live.back().path, std::ios::binary) << live.back().content;
  const std::string outside = volume_->HostPath("outside.bin");
  live.push_back({outside, RandomContent(2000, 40), {}});
  PlantTip(outside, live.back().content, tip_marker, 512);
  const struct timespec old_times[2] = {{1000000000, 0}, {1100000000, 0}};
  for (Live& file : live) {
    if (file.path.find(':') == std::string::npos) {
      ASSERT_EQ(::utimensat(AT_FDCWD, file.path.c_str(), old_times, 0), 0);
    }
  }
  volume_->Unmount();
  ASSERT_GT(InImage(tip_marker), 0);
  volume_->Mount();
  for (Live& file : live) {
    struct stat st {};
    ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
    file.mtime = st.st_mtim;
  }

  const RunEvidence run = Run();
  EXPECT_EQ(run.status, "Completed") << run.log;
  EXPECT_TRUE(run.errors.empty());
  // Only outside.bin has a tip: 2048 - 2000 bytes.
  EXPECT_THAT(TipSummary(run.log), HasSubstr("1 of 9 files overwritten (48 bytes), 0 skipped"));
  for (const Live& file : live) {
    struct stat st {};
    ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, file.mtime.tv_sec) << file.path;
    EXPECT_EQ(st.st_mtim.tv_nsec, file.mtime.tv_nsec) << file.path;
    EXPECT_EQ(ReadAll(file.path), file.content) << file.path;
  }
  volume_->Unmount();
  EXPECT_EQ(InImage(tip_marker), 0);
}


// Small files keep their bytes inside their file record, and a deleted one leaves them in the
// free record. Made and deleted in the same mount as later files, so that ntfs-3g hands out
// records onward from there and lengthens its table before it comes back to the deleted ones.
// Every free record with old content is overwritten and the log says so. `folder` holds the
// files; the user deletes it, unless it lies in Windows.old, which the run removes.
void ForensicNtfs::ExpectSmallFilesGone(const std::vector<std::string>& folders, int files) {
  LoopVolume* volume = volume_.get();
  const std::string marker = NewMarker("SMALLDOC");
  for (const std::string& folder : folders) {
    ASSERT_EQ(::mkdir(volume->HostPath(folder).c_str(), 0755), 0) << folder;
  }
  const std::string& folder = folders.back();
  for (int i = 0; i < files; ++i) {
    std::string text = marker + std::to_string(i) + "-";
    while (text.size() < 300) text += marker;
    std::ofstream(volume->HostPath(folder + "/s" + std::to_string(i)), std::ios::binary)
        << text.substr(0, 300);
  }
  ::sync();
  if (folders.front() != "Windows.old") {
    ASSERT_EQ(RunCommand("rm -rf " + volume->HostPath(folder)), 0);
  }
  ASSERT_EQ(::mkdir(volume->HostPath("live").c_str(), 0755), 0);
  for (int i = 0; i < 50; ++i) {
    std::ofstream(volume->HostPath("live/r" + std::to_string(i)), std::ios::binary)
        << RandomContent(static_cast<size_t>(5000 + i), static_cast<unsigned>(i));
  }
  volume->Unmount();
  const int64_t before = CountOccurrences(volume->ImagePath(), marker);
  ASSERT_GT(before, files);
  volume->Mount();

  const RunEvidence run = Run();
  volume->Unmount();
  const int64_t after = CountOccurrences(volume->ImagePath(), marker);
  std::cout << folder << ": small-file markers " << before << " before, " << after
            << " after; status " << run.status << "\n";
  EXPECT_EQ(after, 0);
  EXPECT_EQ(run.status, "Completed") << run.log;
  EXPECT_THAT(run.log, ::testing::ContainsRegex("File system records of W:.: [0-9]+ "
                                                "overwritten, all free ones: True"));
}

TEST_F(ForensicNtfs, SmallFilesTheUserDeletedLeaveNothingInFreeRecords) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  MakeVolume(true);
  ExpectSmallFilesGone({"t"}, 300);
}

TEST_F(ForensicNtfs, SmallFilesOfWindowsOldLeaveNothingInFreeRecords) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  MakeVolume(true);
  ExpectSmallFilesGone(
      {"Windows.old", "Windows.old/Users", "Windows.old/Users/u", "Windows.old/Users/u/Notes"},
      200);
}

// On a volume without a free cluster the record folder's index cannot grow, so the fill stops
// after a few files: the run then says it is not done, or nothing was left.
TEST_F(ForensicNtfs, RecordsOnAFullVolumeAreNotDoneSilently) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  MakeVolume(true);
  const std::string marker = NewMarker("FULLDOC");
  ASSERT_EQ(::mkdir(volume_->HostPath("t").c_str(), 0755), 0);
  for (int i = 0; i < 300; ++i) {
    std::ofstream(volume_->HostPath("t/s" + std::to_string(i)), std::ios::binary)
        << (marker + std::string(300, 'x')).substr(0, 300);
  }
  ::sync();
  ASSERT_EQ(RunCommand("rm -rf " + volume_->HostPath("t")), 0);
  RunCommand("head -c 200M /dev/urandom > " + volume_->HostPath("bulk") + " 2>/dev/null");
  for (int i = 0; i < 500; ++i) {
    if (RunCommand("head -c 4096 /dev/urandom > " + volume_->HostPath("pad" + std::to_string(i)) +
                   " 2>/dev/null") != 0) {
      break;
    }
  }
  volume_->Unmount();
  const int64_t before = InImage(marker);
  ASSERT_GT(before, 0);
  volume_->Mount();

  const RunEvidence run = Run();
  volume_->Unmount();
  const int64_t after = InImage(marker);
  std::cout << "full volume: record markers " << before << " before, " << after
            << " after; status " << run.status << "\n";
  if (after > 0) {
    EXPECT_EQ(run.status, "CompletedWithErrors") << run.log;
    EXPECT_THAT(run.errors, ::testing::Contains("FileSystemRecords: W:\\ error 0x00000070"));
    EXPECT_THAT(run.log, HasSubstr("free file records still hold data of deleted files"));
  }
}

}  // namespace
}  // namespace tmnv::testing
