#include "support/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loop_volume.h"

namespace tmnv::testing {
namespace {

// Devices that refuse discards are passed over up to this many times in a row.
constexpr int kDevicesToTry = 8;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// 0 when the value cannot be read (no sysfs): the device is then taken for one that passes no
// discards, which the tests that need them report.
int64_t ReadNumber(const std::string& path) {
  std::ifstream in(path);
  int64_t value = 0;
  if (!(in >> value)) return 0;
  return value;
}

// The next device of the pool, bound to the image. `losetup -f` takes the first free device and
// tries again when another process binds it first; what still fails (a pool that is empty for
// a moment) is tried again here.
std::string BindNextFree(const std::string& image) {
  const std::string command = "losetup -f --show " + Quote(image);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string device;
    if (RunCommand(command + " 2>/dev/null", &device) == 0) return Trim(device);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string why;
  RunCommand(command + " 2>&1", &why);
  throw std::runtime_error("losetup failed: " + why);
}

}  // namespace

void DetachAndRemove(const std::string& device) {
  RunCommand("losetup -d " + device + " 2>/dev/null");
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return;
  const int number = std::stoi(device.substr(device.find_first_of("0123456789")));
  // The device is free once the detach's last close is over.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::ioctl(control, LOOP_CTL_REMOVE, number) >= 0 || errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(control);
}

DiscardLimits ReadDiscardLimits(const std::string& device) {
  const std::string queue = "/sys/block/" + device.substr(device.rfind('/') + 1) + "/queue/";
  return {ReadNumber(queue + "discard_max_bytes"), ReadNumber(queue + "discard_max_hw_bytes")};
}

LoopDevice::LoopDevice(const std::string& image) : LoopDevice(image, std::string()) {}

LoopDevice::LoopDevice(const std::string& image, std::string bound) : image_(image) {
  std::vector<std::string> refusing;
  std::exception_ptr failure;
  try {
    for (int attempt = 0; attempt < kDevicesToTry && path_.empty(); ++attempt) {
      std::string device = attempt == 0 && !bound.empty() ? std::move(bound) : BindNextFree(image);
      const DiscardLimits limits = ReadDiscardLimits(device);
      // Where the driver offers no discards for this image, no other device would either.
      if (limits.max > 0 || limits.driver_max == 0) {
        path_ = std::move(device);
      } else {
        // Held, so that the pool hands out another one next.
        refusing.push_back(std::move(device));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Removed, not merely detached: the pool would hand them out again, refusing as before.
  for (const std::string& device : refusing) DetachAndRemove(device);
  if (failure) std::rethrow_exception(failure);
  if (path_.empty()) {
    throw std::runtime_error("every loop device this machine handed out refuses discards");
  }
}

LoopDevice::~LoopDevice() { RunCommand("losetup -d " + path_ + " 2>/dev/null"); }

std::optional<std::string> LoopDevice::DiscardsRefused() const {
  const DiscardLimits limits = ReadDiscardLimits(path_);
  if (limits.max > 0) return std::nullopt;
  const std::string folder = image_.substr(0, image_.rfind('/'));
  std::string type;
  RunCommand("stat -f -c %T " + Quote(folder) + " 2>/dev/null", &type);
  if (limits.driver_max == 0) {
    return "this machine's loop devices pass no discards to an image in " + folder + " (" +
           Trim(type) + "): that file system cannot punch holes";
  }
  return path_ + " refuses discards (queue/discard_max_bytes is 0)";
}

}  // namespace tmnv::testing
