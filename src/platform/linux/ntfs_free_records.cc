#include "platform/linux/ntfs_free_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "platform/linux/aligned_buffer.h"
#include "platform/linux/errno_map.h"
#include "platform/linux/linux_parts.h"
#include "platform/linux/ntfs_records.h"
#include "platform/linux/ntfs_volume.h"
#include "platform/linux/unique_fd.h"

// The free file records of an NTFS volume, read as ntfs-3g serves the master file table in
// "$MFT" of the volume's root. The table is read unbuffered where the mount takes it, so that
// no page an earlier read left in the cache stands in for what ntfs-3g has now. A record is
// free when its header says it is not in use: ntfs-3g clears that flag before it clears the
// record's bit in the table's bitmap and sets it only after it set the bit, so the header never
// calls a record free that the bitmap still hands out.
namespace tmnv::platform::linux_impl {
namespace {

constexpr size_t kChunkBytes = size_t{1} << 20;

// The root of the mount that holds `linux_path`: the highest folder above it on its device.
// The climb goes by the path's text, so a relative path is first made absolute: its folders
// above the current one would never be reached, and one without a slash never climbs at all.
std::optional<std::string> MountRoot(const std::string& given_path, dev_t& device) {
  std::string linux_path = given_path;
  if (linux_path.empty() || linux_path.front() != '/') {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    linux_path = current.string() + "/" + linux_path;
  }
  struct stat st {};
  if (::stat(linux_path.c_str(), &st) != 0) return std::nullopt;
  device = st.st_dev;
  std::string folder = S_ISDIR(st.st_mode) ? linux_path : linux_path.substr(0, linux_path.rfind('/'));
  while (folder.size() > 1) {
    const size_t slash = folder.rfind('/');
    const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
    struct stat up {};
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != device) break;
    folder = parent;
  }
  return folder == "/" ? std::string() : folder;
}

// ERROR_CANCELLED: the caller asked the count to stop.
constexpr uint32_t kCancelled = 1223;

// Reads the table from its start in chunks; `take(bytes)` gets each, and `go_on` (when given)
// is asked before every further chunk. False when it cannot be read through or was stopped.
template <typename Take>
bool ReadTable(const std::string& mft, Take take, const std::function<bool()>& go_on,
               uint32_t& error) {
  UniqueFd fd(::open(mft.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
  if (!fd && errno == EINVAL) fd = UniqueFd(::open(mft.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = Win32CodeForErrno(errno);
    return false;
  }
  const AlignedBuffer buffer(kChunkBytes);
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd.get(), buffer.data(), buffer.size(), at);
    if (got < 0) {
      error = Win32CodeForErrno(errno);
      return false;
    }
    if (got == 0) return true;
    take(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
    at += got;
    if (go_on && !go_on()) {
      error = kCancelled;
      return false;
    }
  }
}

}  // namespace

bool CountNtfsFreeRecords(const std::string& linux_path, const std::string& own_prefix,
                          FreeFileRecords& out, uint32_t& error,
                          const std::function<bool()>& go_on) {
  out = {};
  error = 0;
  dev_t device = 0;
  const std::optional<std::string> root = MountRoot(linux_path, device);
  const std::optional<uint32_t> record_size = root ? NtfsRecordSize(device) : std::nullopt;
  if (!record_size) {
    error = 1;  // ERROR_INVALID_FUNCTION, as a volume of another file system answers
    return false;
  }

  // Records of the caller's files, and the free extension records with the base they name:
  // whether such a base is the caller's is known only once the whole table is read.
  std::set<uint64_t> own;
  std::vector<std::pair<uint64_t, uint64_t>> free_extensions;
  std::vector<uint8_t> pending;
  std::vector<uint8_t> record(*record_size);
  uint64_t number = 0;
  const auto look = [&](const uint8_t* bytes) {
    std::memcpy(record.data(), bytes, record.size());
    const uint64_t this_record = number++;
    ++out.records;
    const bool all_zero =
        std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0; });
    if (all_zero) {
      ++out.free;  // never made into a record
      return;
    }
    if (!ApplyFixups(record)) {
      ++out.free;
      ++out.holding_old;  // torn or foreign: nothing says its bytes are not old
      return;
    }
    const std::optional<RecordHeader> header = ReadRecordHeader(record);
    if (!header) return;  // never shorter: the table's records are at least 512 bytes
    const uint64_t base = header->base_reference & kRecordNumberMask;
    const bool in_use = header->in_use;
    if (base == 0 && NamedWith(record, own_prefix)) own.insert(this_record);
    if (in_use) return;
    ++out.free;
    if (!HoldsOldContent(record)) return;
    if (base != 0) {
      free_extensions.emplace_back(this_record, base);
    } else if (own.count(this_record) == 0) {
      ++out.holding_old;
    }
  };
  const bool read = ReadTable(
      *root + "/$MFT",
      [&](std::span<const uint8_t> bytes) {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        size_t at = 0;
        for (; at + record.size() <= pending.size(); at += record.size()) look(&pending[at]);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
      },
      go_on, error);
  if (!read || out.records == 0) {
    if (error == 0) error = win32::kIoDevice;
    return false;
  }
  for (const auto& [extension, base] : free_extensions) {
    if (own.count(base) == 0) ++out.holding_old;
  }
  return true;
}

}  // namespace tmnv::platform::linux_impl
