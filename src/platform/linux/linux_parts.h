#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/linux/unique_fd.h"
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
// A new descriptor of the folder `folder` holds, for calls relative to it that Folder does not
// offer; a folder that can only be walked (a view of a listing) fails with ERROR_NOT_SUPPORTED
// (50). `operation` names the call in failures (folder_handle.cc).
UniqueFd DescriptorOfHeld(const Folder& folder, std::string_view operation);

// The status of one entry, links not followed and nothing mounted on demand (entry_status.cc).
struct EntryStatus {
  struct statx stx {};
  // Its device and inode number (folders.h).
  EntryIdentity Identity() const;
  // The root of a mounted volume, a folder of the same volume bind-mounted there included. A
  // kernel that cannot tell (before 5.8) says no.
  bool IsMountRoot() const;
};
// The status of `name` in the folder `dir_fd` (AT_FDCWD: a path), or of the descriptor itself
// for "": its type and permission bits, link count and identity. False with errno set when it
// cannot be asked.
bool StatusOf(int dir_fd, const char* name, EntryStatus* out);

// Raises ERROR_CANT_ACCESS_FILE (1920) for an entry the run held or listed whose name now
// holds another one; `operation` and `path` name the call in the message (subfolder_at.cc).
[[noreturn]] void ThrowChanged(std::string_view operation, const std::string& path);

// Makes the folder `name` (one name) with `mode` in the held folder `dir_fd` and opens it as
// OpenMadeSubfolderAt does. Any entry at the name fails with ERROR_ALREADY_EXISTS (183). `path`
// names the folder in failures; `made`, when given, gets the opened folder's identity
// (subfolder_at.cc).
UniqueFd MakeSubfolderAt(int dir_fd, const std::string& name, unsigned mode,
                         const std::string& path, EntryIdentity* made = nullptr);
// Opens the folder just made at `name` in the held folder `dir_fd`, a link at the name never
// followed, and checks it as CheckMadeFolder does; else ThrowChanged and nothing stays open.
UniqueFd OpenMadeSubfolderAt(int dir_fd, const std::string& name, const std::string& path,
                             EntryIdentity* made = nullptr);
// The identity of the opened folder `child_fd` when it is a folder of the held folder's
// volume, not the root of a mount, with the held folder `dir_fd` right above it; else
// ThrowChanged (subfolder_at.cc).
EntryIdentity CheckMadeFolder(int dir_fd, int child_fd, const std::string& path);

// FileSystem::IsWithin for two Linux paths (folder_within.cc).
bool FolderIsWithin(const std::string& linux_path, const std::string& linux_folder);

// FileSystem::WriteAllBytes at `linux_path` (`path` as the caller named it, for messages):
// a fresh file beside it, written and flushed, then renamed over the name (fresh_file.cc).
void WriteFreshFile(const std::string& path, const std::string& linux_path,
                    std::string_view bytes);
// The same write of the file `name` (one name, as OneName takes it) in the held folder
// `dir_fd`: made, flushed and renamed there alone, whatever the folder's path leads to by now
// (fresh_file.cc).
void WriteFreshFileAt(int dir_fd, std::string_view name, const std::string& path,
                      std::string_view bytes);

// True for a name WriteFreshFileAt gives its temporary files: "." + the name + "." + 16
// lower-case hexadecimal digits + ".tmp" (fresh_file.cc).
bool IsInterruptedWriteName(std::string_view name);

// The permission bits `mode` (07777) with Windows `attributes` applied where no NTFS attribute
// holds them: only read-only has a Linux meaning, the write bits (files.cc).
unsigned ModeForAttributes(unsigned mode, uint32_t attributes);

// Opens `name` relative to `dir_fd` (AT_FDCWD: a path) as a regular file, never waiting and
// refusing anything else (files.cc); `path` names it in failures.
UniqueFd OpenRegularFileAt(int dir_fd, const std::string& name, int flags,
                           const std::string& path, struct stat* st);
// The whole content of the regular file `fd` (its status `st`) of at most `max_bytes` bytes,
// as FileSystem::ReadAllBytes gives it; closes `fd` (files.cc).
std::string ReadWholeFile(UniqueFd fd, const struct stat& st, uint64_t max_bytes,
                          const std::string& path, const std::string& linux_path);
// The OutputFile of an open descriptor (files.cc).
std::unique_ptr<OutputFile> MakeOutputFile(UniqueFd fd, std::string path);
}  // namespace tmnv::platform::linux_impl
