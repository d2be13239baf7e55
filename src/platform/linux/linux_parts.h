#pragma once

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
}  // namespace tmnv::platform::linux_impl
