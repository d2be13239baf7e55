#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/loop_device.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

bool SysfsEntryExists(const std::string& device, const std::string& entry) {
  return ::access(("/sys/block/" + device.substr(5) + entry).c_str(), F_OK) == 0;
}

// A device number far above the pool's, so that `losetup -f` of another process does not hand
// it out in the moment it is free; removed with everything on it when the object goes.
class SpareDevice {
 public:
  SpareDevice() {
    for (int number = 3000; path_.empty(); ++number) {
      const std::string path = "/dev/loop" + std::to_string(number);
      if (!SysfsEntryExists(path, "")) path_ = path;
    }
  }
  ~SpareDevice() {
    if (SysfsEntryExists(path_, "")) DetachAndRemove(path_);
  }
  SpareDevice(const SpareDevice&) = delete;
  SpareDevice& operator=(const SpareDevice&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The TRIM tests stand on loop devices that pass discards on to their images. Discards switched
// off on a device (`echo 0 > queue/discard_max_bytes`) stay off when it is detached and bound to
// another image, and the pool hands such a device out again: a test volume passes it over and
// removes it, so that it does not come back.
TEST(LoopDevices, ADeviceWhoseDiscardsWereSwitchedOffIsPassedOverAndRemoved) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
  const TempFolder folder;
  for (const char* name : {"a.img", "b.img"}) {
    const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
    ::close(fd);
  }
  const SpareDevice spare;
  const std::string& limited = spare.Path();
  ASSERT_EQ(RunCommand("losetup " + limited + " " + (folder / "a.img")), 0);
  if (ReadDiscardLimits(limited).max == 0) {
    const LoopDevice probe(folder / "b.img");
    const std::string why = probe.DiscardsRefused().value_or(limited + " takes no discards");
    if (InCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const int knob = ::open(("/sys/block/" + limited.substr(5) + "/queue/discard_max_bytes").c_str(),
                          O_WRONLY | O_CLOEXEC);
  ASSERT_GE(knob, 0);
  ASSERT_EQ(::write(knob, "0", 1), 1);
  ::close(knob);
  ASSERT_EQ(RunCommand("losetup -d " + limited), 0);
  ASSERT_EQ(RunCommand("losetup " + limited + " " + (folder / "b.img")), 0);
  ASSERT_EQ(ReadDiscardLimits(limited).max, 0);
  ASSERT_GT(ReadDiscardLimits(limited).driver_max, 0);

  const LoopDevice device(folder / "b.img", limited);
  EXPECT_NE(device.Path(), limited);
  EXPECT_EQ(device.DiscardsRefused(), std::nullopt) << device.Path();
  EXPECT_FALSE(SysfsEntryExists(limited, "")) << limited << " is still there";
}

}  // namespace
}  // namespace tmnv::testing
