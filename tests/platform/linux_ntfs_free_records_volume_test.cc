// The free file records of a real NTFS volume (ntfs-3g), counted through the volume layer:
// the records of the caller's own files are left out of those that hold old content. Needs
// root and loop devices.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/volumes.h"
#include "support/loop_volume.h"

namespace tmnv::testing {
namespace {

struct Count {
  platform::FreeFileRecords records;
  uint32_t error = 0;
};

Count CountWith(const std::string& prefix) {
  Count count;
  EXPECT_TRUE(platform::VolumeIo().CountFreeFileRecords("W:\\", prefix, count.records, count.error))
      << count.error;
  return count;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Deleted files of the caller and of others, all small enough to keep their bytes in their
// records. One of the caller's files had so many names that most of them sat in extension
// records, which name the file's base record and keep the old names once they are free: they
// are the caller's because their base record is.
// Whatever prefix the count is given, the records and the free ones are the same; only those
// of the files named with the prefix no longer count as holding old content.
TEST(NtfsFreeRecords, TheCallersOwnRecordsHoldNothingOld) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = 64, .drive = 'W'});
  const std::string folder = volume->HostPath("d");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  constexpr int kOwnFiles = 12;
  constexpr int kOtherFiles = 7;
  const std::string content(300, 'r');
  std::vector<std::string> made;
  for (int i = 0; i < kOwnFiles; ++i) made.push_back(folder + "/.own_r" + std::to_string(i));
  for (int i = 0; i < kOtherFiles; ++i) made.push_back(folder + "/other" + std::to_string(i));
  for (const std::string& path : made) WriteText(path, content);
  const std::string linked = folder + "/.own_l";
  WriteText(linked, content);
  for (int i = 0; i < 40; ++i) {
    const std::string name = linked + std::to_string(i) + "_" + std::string(100, 'n');
    ASSERT_EQ(::link(linked.c_str(), name.c_str()), 0) << name;
    made.push_back(name);
  }
  // Its first name goes last, so that the base record keeps it.
  made.push_back(linked);
  for (const std::string& path : made) ASSERT_EQ(::unlink(path.c_str()), 0) << path;

  const Count none = CountWith("no file has this name");
  const Count resident = CountWith(".own_r");
  const Count extended = CountWith(".own_l");
  const Count both = CountWith(".own_");
  for (const Count* count : {&resident, &extended, &both}) {
    EXPECT_EQ(count->records.records, none.records.records);
    EXPECT_EQ(count->records.free, none.records.free);
  }
  EXPECT_GE(none.records.holding_old, kOwnFiles + kOtherFiles + 2);
  EXPECT_EQ(none.records.holding_old - resident.records.holding_old, kOwnFiles);
  // The base record and at least one extension record.
  const int64_t of_linked = none.records.holding_old - extended.records.holding_old;
  EXPECT_GE(of_linked, 2);
  EXPECT_EQ(none.records.holding_old - both.records.holding_old, kOwnFiles + of_linked);
}

}  // namespace
}  // namespace tmnv::testing
