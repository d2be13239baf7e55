#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The kernel's knob for the clusters ext4 holds back on a mounted volume
// (/sys/fs/ext4/<device>/reserved_clusters).
namespace tmnv::platform::linux_impl {

// The name the kernel gives the block device (loop0, sda1, dm-0), none when it has none.
std::optional<std::string> DeviceName(dev_t device);

// The knob of the device, none when it has none.
std::optional<std::string> ReservedClustersKnob(const std::optional<std::string>& device_name);

// The clusters the kernel holds back on the volume of a path at the moment (0 when none).
uint64_t HeldBackClusters(const std::string& linux_path);

// What the knob reads, as written; empty when it cannot be read.
std::string ReadKnob(const std::string& knob);

// Writes a value to the knob; false with errno set when the kernel refuses it.
bool WriteKnob(const std::string& knob, const std::string& value);

// A count in plain decimal digits, at most 19 of them (so that it fits 64 bits).
std::optional<uint64_t> ParseCount(std::string_view text);

// The knob as this boot knows it: the boot id and the sysfs node of the knob; none when either
// cannot be had. The kernel makes the node when it mounts the volume and holds the value in it
// until the volume's last mount goes; a remount, a bind mount or a mount moved elsewhere keeps
// both. sysfs numbers its nodes in a cycle (with a generation on 64-bit kernels), so a later
// mount's knob does not get the number again in the same boot. The mount count of the
// superblock would not do: a remount that makes the volume writable raises it, and the value
// stays.
std::optional<std::string> KnobTag(const std::string& knob);

// Why the clusters ext4 holds back (`clusters`, as the knob reads) cannot be given up for the
// fill, `err` the errno of the knob.
std::string HeldBackText(const std::string& clusters, int err);

}  // namespace tmnv::platform::linux_impl
