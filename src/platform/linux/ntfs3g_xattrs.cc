#include "platform/linux/ntfs3g_xattrs.h"

#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cerrno>

#include "base/text.h"

namespace tmnv::platform::linux_impl {
namespace {

// The /proc/self/fd link of a held descriptor: followed, it leads to the held entry itself,
// whatever its name leads to by now. An O_PATH descriptor takes no f*xattr call.
std::string HeldSelf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The file attributes, four bytes big-endian; ntfs-3g also takes new ones through it.
constexpr char kNtfsAttributes[] = "system.ntfs_attrib_be";
// The creation time, the NTFS time: 8 bytes little-endian.
constexpr char kNtfsCreationTime[] = "system.ntfs_crtime";
// The short (8.3) name, when the file has one beside its long name.
constexpr char kNtfsShortName[] = "system.ntfs_dos_name";
// The names of a file's named streams, each ended by a NUL.
constexpr char kStreamList[] = "ntfs.streams.list";

std::optional<uint32_t> DecodeAttributes(const uint8_t (&be)[4], ssize_t got) {
  if (got < 0) return std::nullopt;
  if (got != static_cast<ssize_t>(sizeof be)) {
    errno = ENODATA;
    return std::nullopt;
  }
  return (uint32_t{be[0]} << 24) | (uint32_t{be[1]} << 16) | (uint32_t{be[2]} << 8) | be[3];
}

struct EncodedAttributes {
  explicit EncodedAttributes(uint32_t attributes)
      : be{static_cast<uint8_t>(attributes >> 24), static_cast<uint8_t>(attributes >> 16),
           static_cast<uint8_t>(attributes >> 8), static_cast<uint8_t>(attributes)} {}
  uint8_t be[4];
};

// Reads an answer of any length into `buffer` with `read(data, size)`, an extended-attribute
// call, growing the buffer as the call asks. The answer's length, or -1 with errno set;
// `sizing_failed` then tells whether it was the question for the size that failed.
template <typename Read>
ssize_t ReadGrowing(std::vector<char>& buffer, const Read& read, bool& sizing_failed) {
  sizing_failed = false;
  for (;;) {
    const ssize_t n = read(buffer.data(), buffer.size());
    if (n >= 0 || errno != ERANGE) return n;
    const ssize_t size = read(nullptr, 0);
    if (size < 0) {
      sizing_failed = true;
      return -1;
    }
    buffer.resize(static_cast<size_t>(size) + 1);
  }
}

}  // namespace

std::optional<uint32_t> ReadNtfsAttributes(int fd) {
  uint8_t be[4];
  return DecodeAttributes(be, ::fgetxattr(fd, kNtfsAttributes, be, sizeof be));
}

std::optional<uint32_t> ReadNtfsAttributes(const std::string& linux_path) {
  uint8_t be[4];
  return DecodeAttributes(be, ::lgetxattr(linux_path.c_str(), kNtfsAttributes, be, sizeof be));
}

std::optional<uint32_t> ReadNtfsAttributesOfHeld(int path_fd) {
  uint8_t be[4];
  return DecodeAttributes(be, ::getxattr(HeldSelf(path_fd).c_str(), kNtfsAttributes, be, sizeof be));
}

bool WriteNtfsAttributes(int fd, uint32_t attributes) {
  const EncodedAttributes encoded(attributes);
  return ::fsetxattr(fd, kNtfsAttributes, encoded.be, sizeof encoded.be, 0) == 0;
}

bool WriteNtfsAttributes(const std::string& linux_path, uint32_t attributes) {
  const EncodedAttributes encoded(attributes);
  return ::lsetxattr(linux_path.c_str(), kNtfsAttributes, encoded.be, sizeof encoded.be, 0) == 0;
}

// Through the held descriptor's own /proc/self/fd entry, which leads to the entry it holds and
// never to a name that could be swapped; fsetxattr refuses an O_PATH descriptor.
bool WriteNtfsAttributesOfHeld(int path_fd, uint32_t attributes) {
  const EncodedAttributes encoded(attributes);
  return ::setxattr(HeldSelf(path_fd).c_str(), kNtfsAttributes, encoded.be, sizeof encoded.be, 0) == 0;
}


// The creation time as ntfs-3g keeps it: 8 bytes, little-endian.
std::optional<int64_t> ReadNtfsCreationTimeOfHeld(int path_fd) {
  uint8_t bytes[8];
  if (::getxattr(HeldSelf(path_fd).c_str(), kNtfsCreationTime, bytes, sizeof bytes) !=
      static_cast<ssize_t>(sizeof bytes)) {
    return std::nullopt;
  }
  uint64_t ntfs = 0;
  for (size_t i = sizeof bytes; i > 0; --i) ntfs = (ntfs << 8) | bytes[i - 1];
  return static_cast<int64_t>(ntfs);
}

// Through the held descriptor's /proc/self/fd entry, as the attributes above.
bool WriteNtfsCreationTimeOfHeld(int path_fd, int64_t ticks) {
  const uint64_t ntfs = static_cast<uint64_t>(ticks);
  uint8_t bytes[8];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(ntfs >> (8 * i));
  return ::setxattr(HeldSelf(path_fd).c_str(), kNtfsCreationTime, bytes, sizeof bytes, 0) == 0;
}

bool OnNtfs3g(const std::string& linux_path) {
  constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
  struct statfs fs {};
  return ::statfs(linux_path.c_str(), &fs) == 0 && fs.f_type == kFuseMagic &&
         ReadNtfsAttributes(linux_path).has_value();
}

bool HasUnreachableStreams(const std::string& linux_path) {
  if (!OnNtfs3g(linux_path)) return false;
  std::vector<char> names(1024);
  bool sizing_failed = false;
  const ssize_t n = ReadGrowing(
      names,
      [&](char* data, size_t size) { return ::llistxattr(linux_path.c_str(), data, size); },
      sizing_failed);
  if (n < 0) return true;
  for (size_t begin = 0; begin < static_cast<size_t>(n);) {
    const std::string_view name(names.data() + begin);
    begin += name.size() + 1;
    if (name.empty()) continue;
    if (name.rfind("system.", 0) != 0 && name.rfind("security.", 0) != 0 &&
        name.rfind("trusted.", 0) != 0) {
      return true;
    }
  }
  char probe = 0;
  return ::lgetxattr(linux_path.c_str(), "user.tmnv", &probe, sizeof probe) < 0 &&
         errno == EOPNOTSUPP;
}

namespace {

// The count of LinksWithoutShortName from the short name `read` gives (its length, or < 1 when
// there is none) and the entry's own long name.
template <typename ReadShortName>
uint32_t CountedLinks(nlink_t links, std::string_view own, const ReadShortName& read) {
  if (links < 2) return static_cast<uint32_t>(links);
  char short_name[64];
  const ssize_t n = read(short_name, sizeof short_name);
  if (n <= 0) return static_cast<uint32_t>(links);
  std::string_view name(short_name, static_cast<size_t>(n));
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  if (name.empty() || EqualsIgnoreCaseAscii(name, own)) return static_cast<uint32_t>(links);
  return static_cast<uint32_t>(links - 1);
}

}  // namespace

uint32_t LinksWithoutShortName(const std::string& linux_path, nlink_t links) {
  const size_t slash = linux_path.find_last_of('/');
  const std::string_view own =
      std::string_view(linux_path).substr(slash == std::string::npos ? 0 : slash + 1);
  return CountedLinks(links, own, [&](char* out, size_t size) {
    return ::lgetxattr(linux_path.c_str(), kNtfsShortName, out, size);
  });
}

uint32_t LinksWithoutShortNameOfHeld(int fd, std::string_view own_name, nlink_t links) {
  // By the descriptor's own name in /proc, which serves an O_PATH descriptor as well as an open
  // file (fgetxattr refuses the former).
  const std::string held = HeldSelf(fd);
  return CountedLinks(links, own_name, [&](char* out, size_t size) {
    return ::getxattr(held.c_str(), kNtfsShortName, out, size);
  });
}

std::string NtfsStreamName(std::string_view listed) {
  if (!listed.empty() && listed.front() == ':') listed.remove_prefix(1);
  constexpr std::string_view kData = ":$DATA";
  if (listed.size() >= kData.size() &&
      EqualsIgnoreCaseAscii(listed.substr(listed.size() - kData.size()), kData)) {
    listed.remove_suffix(kData.size());
  }
  return std::string(listed);
}

bool ShowsStreamList(const std::string& linux_path) {
  char probe = 0;
  return ::lgetxattr(linux_path.c_str(), kStreamList, &probe, 0) >= 0;
}

namespace {

// Reads the stream list through `get` (a getxattr of kStreamList); -1 with errno set when it
// cannot be read, else its names appended to `names`.
template <typename Get>
ssize_t ReadNames(const Get& get, std::vector<std::string>& names, bool& sizing_failed) {
  std::vector<char> buffer(256);
  const ssize_t n = ReadGrowing(buffer, get, sizing_failed);
  if (n < 0) return n;
  size_t begin = 0;
  for (size_t i = 0; i <= static_cast<size_t>(n); ++i) {
    if (i == static_cast<size_t>(n) || buffer[i] == '\0') {
      if (i > begin) names.emplace_back(buffer.data() + begin, i - begin);
      begin = i + 1;
    }
  }
  return n;
}

}  // namespace

bool ReadStreamList(const std::string& linux_path, std::vector<std::string>& names) {
  bool sizing_failed = false;
  const auto get = [&](char* data, size_t size) {
    return ::lgetxattr(linux_path.c_str(), kStreamList, data, size);
  };
  if (ReadNames(get, names, sizing_failed) >= 0) return true;
  // No stream interface: another file system, where a file has its main stream only, or
  // ntfs-3g without streams_interface=windows, where named streams cannot be opened.
  if (!sizing_failed && (errno == ENODATA || errno == EOPNOTSUPP)) {
    if (!HasUnreachableStreams(linux_path)) return true;
    errno = EOPNOTSUPP;
  }
  return false;
}

bool ReadStreamList(int fd, std::vector<std::string>& names) {
  bool sizing_failed = false;
  const auto get = [&](char* data, size_t size) {
    return ::fgetxattr(fd, kStreamList, data, size);
  };
  if (ReadNames(get, names, sizing_failed) >= 0) return true;
  return !sizing_failed && (errno == ENODATA || errno == EOPNOTSUPP);
}

}  // namespace tmnv::platform::linux_impl
