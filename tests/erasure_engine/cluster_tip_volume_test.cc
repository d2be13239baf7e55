#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "erasure_engine/cluster_tip_wiper.h"
#include "erasure_engine/free_space_wiper.h"
#include "module_log/module_log.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

void SetOldTimes(const std::string& path) {
  const struct timespec times[2] = {{1000000000, 123456700}, {1100000000, 765432100}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct Times {
  struct timespec atime, mtime;
};

Times TimesOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_atim, st.st_mtim};
}

void ExpectSameTimes(const Times& a, const Times& b, const std::string& what) {
  EXPECT_EQ(a.atime.tv_sec, b.atime.tv_sec) << what;
  EXPECT_EQ(a.atime.tv_nsec, b.atime.tv_nsec) << what;
  EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec) << what;
  EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec) << what;
}

class ClusterTipsOnNtfs : public ::testing::Test {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
    volume_ = LoopVolume::Create(
        {.kind = VolumeKind::kNtfs, .size_mib = 64, .drive = 'T', .ntfs_windows_streams = true});
    Internals::SetLog(&log_);
  }
  void TearDown() override { Internals::SetLog(nullptr); }

  ModuleLog log_;
  std::unique_ptr<LoopVolume> volume_;
};

// The slack behind the end of a file and of a named stream is overwritten through the engine's
// entry, while a hard-linked file keeps its slack; content, lengths and times stay, and the
// journal is gone.
TEST_F(ClusterTipsOnNtfs, SlackIsOverwrittenAndFilesStayAsTheyWere) {
  const std::string main_marker = NewMarker("TIPMAIN");
  const std::string stream_marker = NewMarker("TIPADS");
  const std::string linked_marker = NewMarker("TIPLINK");
  ASSERT_EQ(::mkdir(volume_->HostPath("docs").c_str(), 0755), 0);
  const std::string a = volume_->HostPath("docs/a.bin");
  const std::string b = volume_->HostPath("b.txt");
  const std::string c = volume_->HostPath("c.bin");
  const std::string a_content = RandomContent(1000, 1);
  const std::string b_content = RandomContent(6000, 2);
  const std::string ads_content = RandomContent(1500, 3);
  PlantTip(a, a_content, main_marker);
  { std::ofstream(b, std::ios::binary) << b_content; }
  PlantTip(b + ":z", ads_content, stream_marker);
  PlantTip(c, RandomContent(700, 4), linked_marker);
  ASSERT_EQ(::link(c.c_str(), volume_->HostPath("c-link.bin").c_str()), 0);
  SetOldTimes(a);
  SetOldTimes(b);
  const Times a_times = TimesOf(a);
  const Times b_times = TimesOf(b);

  volume_->Unmount();
  // The proof can fail: every marker is in the image before the run.
  ASSERT_GT(CountOccurrences(volume_->ImagePath(), main_marker), 0);
  ASSERT_GT(CountOccurrences(volume_->ImagePath(), stream_marker), 0);
  const int64_t linked_before = CountOccurrences(volume_->ImagePath(), linked_marker);
  ASSERT_GT(linked_before, 0);
  volume_->Mount();

  FreeSpaceWipeOptions options;
  options.OverwriteClusterTips = true;
  options.OverwriteFreeSpace = false;
  const Eal::RegionProperty region = Eal::RegionProperty::Describe("T:\\");
  ASSERT_EQ(region.FileSystemName, "NTFS");
  std::vector<EraseProgressData> events;
  FreeSpaceWiper engine;
  ASSERT_TRUE(
      engine.WipeFreeSpace(region, EraseMethod::Zeros, &options, [&](const EraseProgressData& e) {
        events.push_back(e);
        return true;
      }));

  // Event 8 of the phase: a.bin and b.txt were wiped (b.txt for both of its streams).
  const auto finish = std::find_if(events.begin(), events.end(), [](const EraseProgressData& e) {
    return e.Phase == EraseProgressData::FreeSpacePhase::ClusterTips &&
           e.ProcessStep == EraseProgressData::ProcessingStep::Finished;
  });
  ASSERT_NE(finish, events.end());
  EXPECT_EQ(finish->ItemCurrent, 2);
  EXPECT_EQ(finish->ItemTotal, 4);
  EXPECT_EQ(finish->BytesWritten, (4096 - 1000) + (8192 - 6000) + (4096 - 1500));

  // The times first: reading the content moves the access time.
  ExpectSameTimes(TimesOf(a), a_times, "a.bin");
  ExpectSameTimes(TimesOf(b), b_times, "b.txt");
  EXPECT_EQ(ReadAll(a), a_content);
  EXPECT_EQ(ReadAll(b), b_content);
  EXPECT_EQ(ReadAll(b + ":z"), ads_content);
  if (DIR* dir = ::opendir(volume_->MountPoint().c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      EXPECT_EQ(std::string(entry->d_name).find(".tmnv_tips_"), std::string::npos) << entry->d_name;
    }
    ::closedir(dir);
  }

  // The run had its journal: no line says it went without one or left it behind.
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find("journal"), std::string::npos) << line;
  }

  volume_->Unmount();
  EXPECT_EQ(CountOccurrences(volume_->ImagePath(), main_marker), 0);
  EXPECT_EQ(CountOccurrences(volume_->ImagePath(), stream_marker), 0);
  EXPECT_EQ(CountOccurrences(volume_->ImagePath(), linked_marker), linked_before);
}

// A folder of the scanned tree swapped for a link to a folder elsewhere, after the scan and
// before its file's tip: the file of the same name there keeps content, length and times, and
// the listed file fails, named.
TEST_F(ClusterTipsOnNtfs, FolderSwappedForALinkAfterTheScanLeadsTheTipNowhere) {
  ASSERT_EQ(::mkdir(volume_->HostPath("docs").c_str(), 0755), 0);
  { std::ofstream(volume_->HostPath("first.txt"), std::ios::binary) << RandomContent(1000, 1); }
  {
    std::ofstream(volume_->HostPath("docs/victim.bin"), std::ios::binary)
        << RandomContent(1000, 2);
  }
  const TempFolder elsewhere;
  const std::string victim = elsewhere / "victim.bin";
  const std::string victim_content = RandomContent(1000, 3);
  { std::ofstream(victim, std::ios::binary) << victim_content; }
  SetOldTimes(victim);
  const Times victim_times = TimesOf(victim);

  // The root's own files come first: the swap lands right after the tip of first.txt.
  std::vector<std::string> errors;
  ClusterTipWiper wiper;
  FillMethodList passes;
  passes.push_back(std::make_unique<FillChar>(uint8_t{0xA5}));
  ASSERT_TRUE(wiper.WipeClusterTips("T:\\", passes, [&](const EraseProgressData& e) {
    if (e.IsError) errors.push_back(e.ItemName + " " + std::to_string(e.Win32Error));
    if (e.ProcessStep == EraseProgressData::ProcessingStep::Progress && !e.IsError &&
        e.ItemName == "T:\\first.txt") {
      EXPECT_EQ(::rename(volume_->HostPath("docs").c_str(), volume_->HostPath("kept").c_str()), 0);
      EXPECT_EQ(::symlink(elsewhere.Path().c_str(), volume_->HostPath("docs").c_str()), 0);
    }
    return true;
  }));

  EXPECT_EQ(wiper.FilesWiped, 1);
  EXPECT_EQ(wiper.FilesFailed, 1);
  EXPECT_EQ(errors, std::vector<std::string>{"T:\\docs\\victim.bin 1920"});
  ExpectSameTimes(TimesOf(victim), victim_times, victim);
  EXPECT_EQ(ReadAll(victim), victim_content);
}

// A chain of folders deeper than the scan keeps held, and a folder after it: the scan lets go
// of folders in the chain and reaches each again from below, and comes back to the root of
// the mount (which no child leads back to) for the folder that follows.
TEST_F(ClusterTipsOnNtfs, ATreeDeeperThanTheHeldFoldersIsScannedWhole) {
  std::string chain = volume_->HostPath("a");
  for (int level = 0; level < 80; ++level) {
    ASSERT_EQ(::mkdir(chain.c_str(), 0755), 0) << level;
    chain += "/d";
  }
  chain.resize(chain.size() - 2);
  std::ofstream(chain + "/deep.bin", std::ios::binary) << RandomContent(3000, 1);
  ASSERT_TRUE(std::ifstream(chain + "/deep.bin").good());
  ASSERT_EQ(::mkdir(volume_->HostPath("z").c_str(), 0755), 0);
  { std::ofstream(volume_->HostPath("z/last.bin"), std::ios::binary) << RandomContent(3000, 2); }

  std::vector<std::string> errors;
  ClusterTipWiper wiper;
  FillMethodList passes;
  passes.push_back(std::make_unique<FillChar>(uint8_t{0xA5}));
  EXPECT_TRUE(wiper.WipeClusterTips("T:\\", passes, [&](const EraseProgressData& e) {
    if (e.IsError) errors.push_back(e.ItemName + " " + std::to_string(e.Win32Error));
    return true;
  }));
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(wiper.FilesTotal, 2);
  EXPECT_EQ(wiper.FilesWiped, 2);
}

}  // namespace
}  // namespace tmnv::testing
