#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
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
RunLocks* LinuxRunLocks();

// FileSystem::OpenFolder (folder_handle.cc).
std::unique_ptr<Folder> OpenLinuxFolder(const std::string& path);

// The identity Windows gives a file of an NTFS volume, from the file's device and inode
// number: the boot sector's serial number and the file reference (volumes.cc). None when the
// device holds no NTFS volume that can be read. `creation`, when given, gets the creation time
// the file's record holds, where the record was read.
std::optional<FileIdentityInfo> NtfsFileIdentity(dev_t device, uint64_t inode,
                                                 std::optional<int64_t>* creation = nullptr);

// The size of a file record of the NTFS volume on the device; none elsewhere (volumes.cc).
std::optional<uint32_t> NtfsRecordSize(dev_t device);

// The in-use base record of a file of the NTFS volume on the device, by its record number (the
// inode number ntfs-3g gives), its fixups applied; none when it cannot be read (volumes.cc).
std::optional<std::vector<uint8_t>> NtfsFileRecord(dev_t device, uint64_t record_number);

// Keeps the NTFS table of the device open for NtfsFileIdentity while the result lives, so that
// a run of identities reads one record each without opening the table every time. The table
// is then open as long as the holder, which must itself keep the volume busy (volumes.cc).
std::shared_ptr<void> HoldMasterFileTable(dev_t device);

// Grows whenever something was mounted or unmounted since the last call: what was learnt of
// a mounted volume holds while it stays the same (volumes.cc).
uint64_t MountTableGeneration();

// The link count GetAttributes of this thread read last (links not followed), when that read
// was of this entry and no attributes were read or set since; taken once (files.cc). A caller
// that asks for the attributes and then the links of an entry has the entry read once.
std::optional<uint64_t> TakeLastLinkCount(const std::string& linux_path);

// FileSystem::IsWithin for two Linux paths (folder_within.cc).
bool FolderIsWithin(const std::string& linux_path, const std::string& linux_folder);

// FileSystem::WriteAllBytes at `linux_path` (`path` as the caller named it, for messages):
// a fresh file beside it, written and flushed, then renamed over the name (fresh_file.cc).
void WriteFreshFile(const std::string& path, const std::string& linux_path,
                    std::string_view bytes);
}  // namespace tmnv::platform::linux_impl
