#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/volumes.h"

namespace tmnv::platform::linux_impl {

// Volumes::CountFreeFileRecords for a Linux path on an NTFS mount: reads the whole master file
// table as ntfs-3g serves it in "$MFT" of the volume's root (ntfs_free_records.cc).
// `go_on` as Volumes::CountFreeFileRecords takes it.
bool CountNtfsFreeRecords(const std::string& linux_path, const std::string& own_prefix,
                          FreeFileRecords& out, uint32_t& error,
                          const std::function<bool()>& go_on = {});

}  // namespace tmnv::platform::linux_impl
