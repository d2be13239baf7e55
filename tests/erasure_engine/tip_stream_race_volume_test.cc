#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "module_log/module_log.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"
#include "tip_wipe_once.h"

namespace tmnv::testing {
namespace {

// A folder of files with named streams is flipped, again and again while their tips are
// wiped, between itself and a link to a host folder holding files of the same names. A named
// stream's times are its file's: they are read and put back on the file held with the stream,
// so no host file ever takes a time from the wipe.
TEST(TipStreamRace, FolderFlippedForALinkSetsNoHostFileTimes) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const auto volume = LoopVolume::Create(
      {.kind = VolumeKind::kNtfs, .size_mib = 64, .drive = 'T', .ntfs_windows_streams = true});
  constexpr int kFiles = 150;
  const TempFolder host;
  const std::string folder = volume->HostPath("Live/s");
  const struct timespec old_times[2] = {{978307200, 0}, {978307200, 0}};
  for (int i = 1; i <= kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    WriteAll(folder + "/" + name, std::string(1000 + i * 7, 'm'));
    WriteAll(folder + "/" + name + ":Catalog", std::string(2000 + i * 13, 's'));
    WriteAll(host / name, "host " + name);
    ASSERT_EQ(::utimensat(AT_FDCWD, (host / name).c_str(), old_times, 0), 0);
  }

  const std::string real = volume->HostPath("Live/s.real");
  std::atomic<bool> done{false};
  std::atomic<int> flips{0};
  // The flips begin once the wipe has begun (its journal is there), after the scan.
  const auto wiping = [&] {
    for (const std::string& name : Names(volume->MountPoint())) {
      if (name.rfind(".tmnv_tips_", 0) == 0) return true;
    }
    return false;
  };
  std::thread flipper([&] {
    while (!done && !wiping()) ::usleep(200);
    while (!done) {
      if (::rename(folder.c_str(), real.c_str()) != 0) continue;
      if (::symlink(host.Path().c_str(), folder.c_str()) == 0) {
        ++flips;
        ::usleep(300);
        ::unlink(folder.c_str());
      }
      ::rename(real.c_str(), folder.c_str());
      ::usleep(300);
    }
  });

  ModuleLog log;
  WipeTipsOnce("T:\\", log);
  done = true;
  flipper.join();

  ASSERT_GT(flips.load(), 0);
  for (int i = 1; i <= kFiles; ++i) {
    const std::string path = host / ("f" + std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, 978307200) << path;
    EXPECT_EQ(st.st_atim.tv_sec, 978307200) << path;
    EXPECT_EQ(ReadAll(path), "host f" + std::to_string(i)) << path;
  }
}

}  // namespace
}  // namespace tmnv::testing
