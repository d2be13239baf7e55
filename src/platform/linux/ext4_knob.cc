/*
 * Locates ext4's sysfs reserved_clusters knob for a device and reads, writes and tags it.
 * HeldBackClusters chains stat, DeviceName, ReservedClustersKnob, ReadKnob and ParseCount, and
 * turns every failure along the way into 0. WriteKnob reports a refusal through errno, and KnobTag
 * pairs the boot id with the knob's inode.
 */
#include "platform/linux/ext4_knob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/linux/mount_table.h"
#include "platform/linux/unique_fd.h"

namespace tmnv::platform::linux_impl {

std::optional<std::string> DeviceName(dev_t device) {
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  // The link /sys/dev/block/<major>:<minor> resolves into the device tree, and its last path
  // component is the kernel's name; an unresolvable link gives none.
  const std::optional<std::string> target = RealPath(link);
  if (!target) return std::nullopt;
  return target->substr(target->find_last_of('/') + 1);
}

std::optional<std::string> ReservedClustersKnob(const std::optional<std::string>& device_name) {
  if (!device_name) return std::nullopt;
  const std::string knob = "/sys/fs/ext4/" + *device_name + "/reserved_clusters";
  if (::access(knob.c_str(), F_OK) != 0) return std::nullopt;
  return knob;
}

uint64_t HeldBackClusters(const std::string& linux_path) {
  struct stat st {};
  if (::stat(linux_path.c_str(), &st) != 0) return 0;
  const std::optional<std::string> knob = ReservedClustersKnob(DeviceName(st.st_dev));
  return knob ? ParseCount(ReadKnob(*knob)).value_or(0) : 0;
}

std::string ReadKnob(const std::string& knob) {
  std::string text;
  // Only the first blank-separated word is taken, so the trailing newline drops off; a failed open
  // leaves text empty.
  std::ifstream(knob) >> text;
  return text;
}

bool WriteKnob(const std::string& knob, const std::string& value) {
  UniqueFd fd(::open(knob.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  const std::string text = value + "\n";
  const bool ok = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // errno is kept across the close so that the caller sees the write's cause.
  const int err = errno;
  fd.reset();
  errno = err;
  return ok;
}

std::optional<uint64_t> ParseCount(std::string_view text) {
  // Nineteen nines still fit in 64 bits, twenty digits might not; signs, blanks and newlines are
  // refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::string> KnobTag(const std::string& knob) {
  std::string boot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
  std::erase(boot, '-');
  struct stat st {};
  if (boot.empty() || ::stat(knob.c_str(), &st) != 0) return std::nullopt;
  return boot + " k" + std::to_string(st.st_ino);
}

std::string HeldBackText(const std::string& clusters, int err) {
  return "ext4 holds back " + clusters +
         " clusters of the volume for itself, and they cannot be given up for the fill: " +
         std::strerror(err);
}

}  // namespace tmnv::platform::linux_impl
