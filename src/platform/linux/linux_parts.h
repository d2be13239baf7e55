#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/tip_streams.h"

// The Linux implementation of each area, one per file, made on first use.
namespace tmnv::platform::linux_impl {
FileSystem* LinuxFileSystem();
Volumes* LinuxVolumes();
Registry* LinuxRegistry();
Console* LinuxConsole();
SystemInfo* LinuxSystemInfo();
Clock* LinuxClock();
Random* LinuxRandom();
Network* LinuxNetwork();
Processes* LinuxProcesses();
TipStreams* LinuxTipStreams();

// The identity Windows gives a file of an NTFS volume, from the file's device and inode
// number: the boot sector's serial number and the file reference (volumes.cc). None when the
// device holds no NTFS volume that can be read.
std::optional<FileIdentityInfo> NtfsFileIdentity(dev_t device, uint64_t inode);

// Grows whenever something was mounted or unmounted since the last call: what was learnt of
// a mounted volume holds while it stays the same (volumes.cc).
uint64_t MountTableGeneration();

// The attributes GetAttributes of this thread read last, when that read was of this entry and
// no attributes were read or set since; taken once (files.cc). A caller that reads the
// attributes of an entry and opens it right away has them read once.
std::optional<uint32_t> TakeLastAttributes(const std::string& linux_path);
}  // namespace tmnv::platform::linux_impl
