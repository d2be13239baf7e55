#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What ntfs-3g shows of NTFS through extended attributes, in one place: the file attributes,
// the creation time, the short (8.3) name and the list of a file's data streams. Every
// "system.ntfs_*" name and "ntfs.streams.list" is read and decoded here alone. Other file
// systems answer these reads with ENODATA or EOPNOTSUPP.
namespace tmnv::platform::linux_impl {

// The NTFS attributes (the Windows FILE_ATTRIBUTE_* bits) of an open file, as ntfs-3g keeps
// them: the extended attribute "system.ntfs_attrib_be", four bytes, big-endian. None with errno
// set when there are none to read: ENODATA or EOPNOTSUPP where the file system keeps no NTFS
// attributes (an answer of another length counts as none, with ENODATA), any other errno when
// the read itself failed. The descriptor must be a file's own, not one of its named streams'
// (ntfs-3g refuses that with EINVAL).
std::optional<uint32_t> ReadNtfsAttributes(int fd);
// The same of an entry named by its Linux path; a symbolic link is not followed.
std::optional<uint32_t> ReadNtfsAttributes(const std::string& linux_path);
// The same of the entry a descriptor holds (an O_PATH one included), read through its
// /proc/self/fd link.
std::optional<uint32_t> ReadNtfsAttributesOfHeld(int path_fd);

// Sets the NTFS attributes through the same extended attribute. False with errno set when they
// cannot be set (ENODATA or EOPNOTSUPP where the file system keeps none).
bool WriteNtfsAttributes(int fd, uint32_t attributes);
bool WriteNtfsAttributes(const std::string& linux_path, uint32_t attributes);
// The same for the entry an O_PATH descriptor holds (which takes no fsetxattr): set through
// the descriptor's /proc/self/fd link, which leads to the held entry itself whatever its name
// leads to by now.
bool WriteNtfsAttributesOfHeld(int path_fd, uint32_t attributes);

// ntfs-3g's creation time of the entry a descriptor holds (through its /proc/self/fd link), in
// 100 ns ticks since 1601-01-01 UTC; none where it keeps none.
std::optional<int64_t> ReadNtfsCreationTimeOfHeld(int path_fd);
// Sets it; false with errno set when it cannot (ENODATA or EOPNOTSUPP where it is not kept).
bool WriteNtfsCreationTimeOfHeld(int path_fd, int64_t ticks);

// True when the entry lies on an ntfs-3g mount: a FUSE mount that shows the NTFS attributes.
// (The kernel's ntfs3 shows them too, but keeps real extended attributes under "user.".)
bool OnNtfs3g(const std::string& linux_path);

// True when a file on an ntfs-3g mount without the Windows stream interface has named streams
// or may have them: they show as extended attributes outside the system namespaces
// ("user.name"; bare names with streams_interface=openxattr), or not at all when the mount
// offers no user attributes (streams_interface=none).
bool HasUnreachableStreams(const std::string& linux_path);

// The number of links of an entry as Windows counts them. ntfs-3g counts a short (8.3) name
// kept beside the long one as a link of its own; Windows does not. A long name that is itself
// the short name is one name, counted once.
uint32_t LinksWithoutShortName(const std::string& linux_path, nlink_t links);
// The same for the entry a descriptor holds (an open file or an O_PATH one), whose long name
// in its folder is `own_name`.
uint32_t LinksWithoutShortNameOfHeld(int path_fd, std::string_view own_name, nlink_t links);

// The ntfs-3g name of a listed stream: ":name:$DATA" -> "name"; the main stream -> "".
std::string NtfsStreamName(std::string_view listed);

// True when the entry answers "ntfs.streams.list": an ntfs-3g mount with
// streams_interface=windows, where a named stream opens as "file:name".
bool ShowsStreamList(const std::string& linux_path);

// The names of a file's named streams as "ntfs.streams.list" gives them (links not followed),
// appended to `names`. A file system without the list has the main stream only: nothing is
// added. False with errno set when the list cannot be read, EOPNOTSUPP when the file has named
// streams that cannot be opened (HasUnreachableStreams).
bool ReadStreamList(const std::string& linux_path, std::vector<std::string>& names);
// The same for the entry open as `fd`, a folder held open included; streams that cannot be
// opened (another streams_interface) are not looked for.
bool ReadStreamList(int fd, std::vector<std::string>& names);

}  // namespace tmnv::platform::linux_impl
