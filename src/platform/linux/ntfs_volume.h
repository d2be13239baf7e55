#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/ntfs_records.h"
#include "platform/tip_streams.h"

// The NTFS volume behind a mount, read from its device and from the "$Boot" and "$MFT" files
// ntfs-3g shows in the root: its geometry, its volume data, and the file records of its
// master file table.
namespace tmnv::platform::linux_impl {

// FSCTL_GET_NTFS_VOLUME_DATA for the volume of a folder: NTFS_VOLUME_DATA_BUFFER, then
// NTFS_EXTENDED_VOLUME_DATA where `out` has room for it. False with a Windows code in `error`
// on another file system, for a buffer too small, or when the device cannot be read.
bool NtfsVolumeData(const std::string& linux_path, std::span<uint8_t> out, uint32_t& returned,
                    uint32_t& error);

// The identity Windows gives a file of an NTFS volume, from the file's device and inode
// number: the boot sector's serial number and the file reference. None when the device holds
// no NTFS volume that can be read. `creation`, when given, gets the creation time the file's
// record holds, where the record was read.
std::optional<FileIdentityInfo> NtfsFileIdentity(dev_t device, uint64_t inode,
                                                 std::optional<int64_t>* creation = nullptr);

// The size of a file record of the NTFS volume on the device; none elsewhere.
std::optional<uint32_t> NtfsRecordSize(dev_t device);

// The in-use base record of a file of the NTFS volume on the device, by its record number (the
// inode number ntfs-3g gives), its fixups applied; none when it cannot be read.
std::optional<std::vector<uint8_t>> NtfsFileRecord(dev_t device, uint64_t record_number);

// Where the stream of a file on an NTFS mount keeps its data, read from the file's record in
// the volume's table. `device` and `record_number` are the file's st_dev and st_ino. kUnknown
// when the record cannot be read.
StreamResidence ResidenceOnNtfs3g(dev_t device, uint64_t record_number,
                                  std::string_view stream_name);

// Keeps the NTFS table of the device open for NtfsFileIdentity while the result lives, so that
// a run of identities reads one record each without opening the table every time. The table
// is then open as long as the holder, which must itself keep the volume busy.
std::shared_ptr<void> HoldMasterFileTable(dev_t device);

}  // namespace tmnv::platform::linux_impl
