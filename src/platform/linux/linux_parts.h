#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/linux/unique_fd.h"

struct stat;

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
// The same write of the file `name` in the held folder `dir_fd`: made, flushed and renamed
// there alone, whatever the folder's path leads to by now (fresh_file.cc).
void WriteFreshFileAt(int dir_fd, const std::string& name, const std::string& path,
                      std::string_view bytes);

// The permission bits `mode` (07777) with Windows `attributes` applied where no NTFS attribute
// holds them: only read-only has a Linux meaning, the write bits (files.cc).
unsigned ModeForAttributes(unsigned mode, uint32_t attributes);

// Opens `name` relative to `dir_fd` (AT_FDCWD: a path) as a regular file, never waiting and
// refusing anything else (files.cc); `path` names it in failures.
UniqueFd OpenRegularFileAt(int dir_fd, const std::string& name, int flags,
                           const std::string& path, struct stat* st);
// The OutputFile of an open descriptor (files.cc).
std::unique_ptr<OutputFile> MakeOutputFile(UniqueFd fd, std::string path);
}  // namespace tmnv::platform::linux_impl
