#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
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
RunLocks* LinuxRunLocks();

// FileSystem::OpenFolder (folder_handle.cc).
std::unique_ptr<Folder> OpenLinuxFolder(const std::string& path);

// FileSystem::IsWithin for two Linux paths (folder_within.cc).
bool FolderIsWithin(const std::string& linux_path, const std::string& linux_folder);

// FileSystem::WriteAllBytes at `linux_path` (`path` as the caller named it, for messages):
// a fresh file beside it, written and flushed, then renamed over the name (fresh_file.cc).
void WriteFreshFile(const std::string& path, const std::string& linux_path,
                    std::string_view bytes);
}  // namespace tmnv::platform::linux_impl
