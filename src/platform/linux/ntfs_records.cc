#include "platform/linux/ntfs_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/text.h"

namespace tmnv::platform::linux_impl {
namespace {

constexpr size_t kFixupStride = 512;
constexpr uint32_t kDataAttribute = 0x80;
constexpr uint32_t kEndOfAttributes = 0xFFFFFFFF;
// The header of a file record holds its allocated size at 0x1C; every record of the table has
// that size. NTFS makes them 1 KiB or 4 KiB; a size above 64 KiB is taken as malformed.
constexpr size_t kRecordSizeField = 0x1C;
constexpr uint32_t kLargestRecord = 64 * 1024;

uint64_t LittleEndianAt(const uint8_t* at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

// The root of the mount a path lies on: the highest folder above it on the same device.
std::string MountRootOf(const std::string& linux_path, dev_t device) {
  static std::mutex mutex;
  static std::map<dev_t, std::string> roots;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto known = roots.find(device);
    struct stat st {};
    if (known != roots.end() && ::lstat(known->second.c_str(), &st) == 0 && st.st_dev == device) {
      return known->second;
    }
  }
  std::string root = linux_path;
  while (root.size() > 1) {
    const size_t slash = root.find_last_of('/');
    if (slash == std::string::npos) return {};
    const std::string parent = slash == 0 ? std::string("/") : root.substr(0, slash);
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
    root = parent;
  }
  const std::lock_guard<std::mutex> lock(mutex);
  roots[device] = root;
  return root;
}

bool ReadFully(int fd, uint8_t* out, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

}  // namespace

bool ApplyFixups(std::vector<uint8_t>& record) {
  if (record.size() < kFixupStride || std::memcmp(record.data(), "FILE", 4) != 0) return false;
  const size_t offset = LittleEndianAt(&record[4], 2);
  const size_t count = LittleEndianAt(&record[6], 2);
  if (count != record.size() / kFixupStride + 1 || offset + 2 * count > record.size()) {
    return false;
  }
  const uint8_t* sequence = &record[offset];
  for (size_t i = 1; i < count; ++i) {
    uint8_t* tail = &record[i * kFixupStride - 2];
    if (tail[0] != sequence[0] || tail[1] != sequence[1]) return false;
    tail[0] = sequence[2 * i];
    tail[1] = sequence[2 * i + 1];
  }
  return true;
}

StreamResidence ResidenceInRecord(const std::vector<uint8_t>& record, std::u16string_view name) {
  if (record.size() < 0x18) return StreamResidence::kUnknown;
  size_t at = LittleEndianAt(&record[0x14], 2);
  while (at + 16 <= record.size()) {
    const auto type = static_cast<uint32_t>(LittleEndianAt(&record[at], 4));
    if (type == kEndOfAttributes) break;
    const size_t length = LittleEndianAt(&record[at + 4], 4);
    if (length < 16 || length % 8 != 0 || at + length > record.size()) break;
    if (type == kDataAttribute) {
      const size_t name_length = record[at + 9];
      const size_t name_offset = LittleEndianAt(&record[at + 10], 2);
      if (name_offset + 2 * name_length > length) break;
      bool same = name_length == name.size();
      for (size_t i = 0; same && i < name_length; ++i) {
        same =
            static_cast<char16_t>(LittleEndianAt(&record[at + name_offset + 2 * i], 2)) == name[i];
      }
      if (same) {
        return record[at + 8] != 0 ? StreamResidence::kNonResident : StreamResidence::kResident;
      }
    }
    at += length;
  }
  return StreamResidence::kUnknown;
}

StreamResidence ResidenceOnNtfs3g(const std::string& linux_path, dev_t device,
                                  uint64_t record_number, std::string_view stream_name) {
  const std::string root = MountRootOf(linux_path, device);
  if (root.empty()) return StreamResidence::kUnknown;
  const std::string table = root == "/" ? std::string("/$MFT") : root + "/$MFT";
  const int fd = ::open(table.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return StreamResidence::kUnknown;
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device) {
    return StreamResidence::kUnknown;
  }
  uint8_t header[kRecordSizeField + 4];
  if (!ReadFully(fd, header, sizeof header, 0)) return StreamResidence::kUnknown;
  const auto record_size = static_cast<uint32_t>(LittleEndianAt(header + kRecordSizeField, 4));
  if (record_size < kFixupStride || record_size > kLargestRecord ||
      record_size % kFixupStride != 0) {
    return StreamResidence::kUnknown;
  }
  std::vector<uint8_t> record(record_size);
  const uint64_t at = record_number * record_size;
  if (record_number > (uint64_t{1} << 48) ||
      !ReadFully(fd, record.data(), record.size(), static_cast<off_t>(at)) ||
      !ApplyFixups(record)) {
    return StreamResidence::kUnknown;
  }
  // A record no longer in use, or an extension record, is not the file's.
  constexpr uint16_t kInUse = 0x1;
  if ((LittleEndianAt(&record[0x16], 2) & kInUse) == 0 || LittleEndianAt(&record[0x20], 8) != 0) {
    return StreamResidence::kUnknown;
  }
  return ResidenceInRecord(record, Utf8ToUtf16(stream_name));
}

}  // namespace tmnv::platform::linux_impl
