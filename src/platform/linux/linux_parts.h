#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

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

// The attributes GetAttributes of this thread read last, when that read was of this entry and
// no attributes were read or set since; taken once (files.cc). A caller that reads the
// attributes of an entry and opens it right away has them read once.
std::optional<uint32_t> TakeLastAttributes(const std::string& linux_path);

// The link count that same GetAttributes read (links not followed), taken once; the attributes
// stay for TakeLastAttributes. A caller that asks for the attributes and then the links of an
// entry has the entry read once.
std::optional<uint64_t> TakeLastLinkCount(const std::string& linux_path);
}  // namespace tmnv::platform::linux_impl
