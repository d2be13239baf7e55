#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tmnv::testing {

// A loop device bound to an image file for the life of the object, taken so that discards sent
// to it reach the image (TRIM then punches holes into it) wherever this machine allows that.
//
// A limit written into a loop device's queue/discard_max_bytes stays with the device when it is
// detached and bound to another image, and once it is 0 it cannot be written back: the pool of
// `losetup -f` may hand out a device that refuses every discard, on which FITRIM answers
// EOPNOTSUPP. Such a device is held while the pool hands out the next one, and is then removed,
// so that its number comes back as a fresh device with the driver's own limits.
class LoopDevice {
 public:
  // Binds the image to a device of the pool. Raises std::runtime_error when no loop device can
  // be had.
  explicit LoopDevice(const std::string& image);
  // The same, with `bound` (a device the caller bound to the image) standing for the first
  // device the pool hands out: it is taken when it passes discards on, else passed over.
  LoopDevice(const std::string& image, std::string bound);
  // Detaches the device; a device still open (an ntfs-3g process that is still ending) goes
  // when it is closed.
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // "/dev/loopN".
  const std::string& Path() const { return path_; }
  // Why discards sent to the device do not reach the image (the machine's reason), or none
  // when they do.
  std::optional<std::string> DiscardsRefused() const;

 private:
  std::string image_;
  std::string path_;
};

// The discard limits of a loop device's queue, in bytes, as the block layer has them now: what
// it passes on (`max`) and what the driver offers for the bound image (`driver_max`).
struct DiscardLimits {
  int64_t max = 0;
  int64_t driver_max = 0;
};
DiscardLimits ReadDiscardLimits(const std::string& device);

// Detaches a loop device and removes it, so that the pool makes a fresh one under its number
// when it is wanted next. A device that another process opened meanwhile is left as it is.
void DetachAndRemove(const std::string& device);

}  // namespace tmnv::testing
