#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "erasure_engine/cluster_tip_journal.h"
#include "module_log/module_log.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"
#include "tip_wipe_once.h"

namespace tmnv::testing {
namespace {

// While the tips are wiped, another user renames the run's journal away in the volume's root
// (every user may write an ntfs-3g root) and puts something of its own at the journal's name.
// The wipe deletes its journal only while the name leads to it: the stranger at the name, the
// host file a link there leads to and the journal under its new name all stay, and a WARN
// line names the journal.
struct Stranger {
  const char* name;
  bool link;  // a link to a host file, else a file of the racer's own
};

class TipJournalRace : public ::testing::TestWithParam<Stranger> {};

TEST_P(TipJournalRace, AJournalMovedAwayLeavesWhatStandsAtItsName) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = 32, .drive = 'J'});
  // Enough files that the wipe still runs when the racer has done its work.
  for (int i = 0; i < 300; ++i) {
    WriteAll(volume->HostPath("Live/f" + std::to_string(i)), std::string(700 + i * 11, 'l'));
  }
  const TempFolder host;
  const std::string host_file = host / "kept.txt";
  WriteAll(host_file, "host file");

  std::atomic<bool> done{false};
  std::string journal;  // the name the racer found, set before `swapped`
  std::atomic<bool> swapped{false};
  std::thread racer([&] {
    while (!done && !swapped) {
      for (const std::string& name : Names(volume->MountPoint())) {
        if (!ClusterTipJournal::IsJournalName(name)) continue;
        const std::string path = volume->HostPath(name);
        if (::rename(path.c_str(), volume->HostPath("moved.tmp").c_str()) != 0) continue;
        if (GetParam().link) {
          if (::symlink(host_file.c_str(), path.c_str()) != 0) break;
        } else {
          WriteAll(path, "the racer's own file");
        }
        journal = name;
        swapped = true;
        break;
      }
      ::usleep(100);
    }
  });

  ModuleLog log;
  const bool wiped = WipeTipsOnce("J:\\", log);
  done = true;
  racer.join();

  ASSERT_TRUE(swapped.load());
  EXPECT_TRUE(wiped);
  const std::string at_name = volume->HostPath(journal);
  struct stat st {};
  ASSERT_EQ(::lstat(at_name.c_str(), &st), 0) << "the entry at the journal's name was deleted";
  if (GetParam().link) {
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  } else {
    EXPECT_EQ(ReadAll(at_name), "the racer's own file");
  }
  EXPECT_EQ(ReadAll(host_file), "host file");
  EXPECT_EQ(::access(volume->HostPath("moved.tmp").c_str(), F_OK), 0);
  int warned = 0;
  for (const std::string& line : log.Lines()) {
    warned +=
        line.find("WARN") != std::string::npos &&
        line.find("Cluster tips: journal J:\\" + journal + " not deleted") != std::string::npos;
  }
  EXPECT_EQ(warned, 1);
}

INSTANTIATE_TEST_SUITE_P(Strangers, TipJournalRace,
                         ::testing::Values(Stranger{"File", false},
                                           Stranger{"LinkToHostFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tmnv::testing
