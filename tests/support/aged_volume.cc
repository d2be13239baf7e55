#include "support/aged_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

namespace tmnv::testing {
namespace {

std::string Repeated(const std::string& marker, size_t bytes) {
  std::string content;
  while (content.size() < bytes) content += marker;
  content.resize(bytes);
  return content;
}

void WriteRepeated(const std::string& path, const std::string& marker, size_t bytes) {
  const std::string content = Repeated(marker, bytes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Deletes the files and, once the deletions are on the image, counts both markers in it. A
// volume mounted afresh first has all it held in memory on the image: ntfs-3g writes some of
// it only when it is unmounted.
void DeleteAndCount(LoopVolume& volume, const std::vector<std::string>& deleted, AgedVolume& aged,
                    bool remount = false) {
  ::sync();
  for (const std::string& path : deleted) {
    if (::unlink(path.c_str()) != 0) throw std::runtime_error("cannot delete " + path);
  }
  ::sync();
  if (remount) {
    volume.Unmount();
    volume.Mount();
  }
  aged.deleted_in_image = CountOccurrences(volume.ImagePath(), aged.deleted_marker);
  aged.live_in_image = CountOccurrences(volume.ImagePath(), aged.live_marker);
}

// Python's random.Random(seed).randint, which made the nearly full volume on which ntfs-3g's
// allocator was seen stuck: the same sizes in the same order give the same layout of holes.
// MT19937 seeded with init_by_array({seed}); randint(a, b) draws getrandbits(k) for the
// bit length k of b - a + 1 until it is below b - a + 1.
class PythonRandom {
 public:
  explicit PythonRandom(uint32_t seed) {
    state_[0] = 19650218u;
    for (int i = 1; i < 624; ++i) {
      state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<uint32_t>(i);
    }
    int i = 1;
    for (int k = 624; k > 0; --k) {
      state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1664525u)) + seed;
      if (++i >= 624) {
        state_[0] = state_[623];
        i = 1;
      }
    }
    for (int k = 623; k > 0; --k) {
      state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1566083941u)) -
                  static_cast<uint32_t>(i);
      if (++i >= 624) {
        state_[0] = state_[623];
        i = 1;
      }
    }
    state_[0] = 0x80000000u;
  }
  size_t RandInt(uint32_t low, uint32_t high) {
    const uint32_t n = high - low + 1;
    const int bits = 32 - __builtin_clz(n);
    uint32_t r = Next() >> (32 - bits);
    while (r >= n) r = Next() >> (32 - bits);
    return low + r;
  }

 private:
  uint32_t Next() {
    if (index_ >= 624) {
      for (int k = 0; k < 624; ++k) {
        const uint32_t y = (state_[k] & 0x80000000u) | (state_[(k + 1) % 624] & 0x7fffffffu);
        state_[k] = state_[(k + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
      }
      index_ = 0;
    }
    uint32_t y = state_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y ^ (y >> 18);
  }

  uint32_t state_[624];
  int index_ = 624;
};

}  // namespace

AgedVolume AgeVolume(LoopVolume& volume, int files) {
  AgedVolume aged{NewMarker("AGEDGONE"), NewMarker("AGEDLIVE"), 0, 0, {}};
  std::mt19937 sizes(7);
  std::uniform_int_distribution<size_t> size_of(1024, 8192);
  std::vector<std::string> deleted;
  for (int i = 0; i < files; ++i) {
    const std::string folder = volume.HostPath("aged" + std::to_string(i / 1000));
    if (i % 1000 == 0 && ::mkdir(folder.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot make " + folder);
    }
    const std::string relative = "aged" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    const std::string path = volume.HostPath(relative);
    const bool goes = i % 2 == 0;
    const size_t size = size_of(sizes);
    WriteRepeated(path, goes ? aged.deleted_marker : aged.live_marker, size);
    if (goes) {
      deleted.push_back(path);
    } else {
      aged.live_files.emplace_back(relative, static_cast<int64_t>(size));
    }
  }
  DeleteAndCount(volume, deleted, aged);
  return aged;
}

AgedVolume AgeVolumeNearlyFull(LoopVolume& volume) {
  AgedVolume aged{NewMarker("AGEDGONE"), NewMarker("AGEDLIVE"), 0, 0, {}};
  PythonRandom sizes(7);
  std::vector<std::string> deleted;
  const std::string folder = volume.HostPath("i");
  if (::mkdir(folder.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + folder);
  const auto relative = [](char kind, int i) {
    char text[16];
    std::snprintf(text, sizeof text, "i/%c%06d", kind, i);
    return std::string(text);
  };
  const auto name = [&](char kind, int i) { return volume.HostPath(relative(kind, i)); };
  try {
    for (int i = 0;; ++i) {
      deleted.push_back(name('d', i));
      WriteRepeated(deleted.back(), aged.deleted_marker, sizes.RandInt(1024, 8192));
      const int live_size = sizes.RandInt(16 << 10, 160 << 10);
      aged.live_files.emplace_back(relative('l', i), live_size);
      WriteRepeated(name('l', i), aged.live_marker, static_cast<size_t>(live_size));
    }
  } catch (const std::runtime_error&) {
    // The volume is full. A small file it cut short could keep its bytes in its file record
    // (NTFS), where the record phase, not the fill, reaches them: it is kept, as a live file.
    const std::string cut = deleted.back();
    deleted.pop_back();
    // The live file of the last pair may have been cut short as well: what it holds is kept.
    struct stat last {};
    if (!aged.live_files.empty() &&
        ::stat(volume.HostPath(aged.live_files.back().first).c_str(), &last) == 0) {
      aged.live_files.back().second = last.st_size;
    } else if (!aged.live_files.empty()) {
      aged.live_files.pop_back();
    }
    struct stat st {};
    if (::stat(cut.c_str(), &st) == 0) {
      const int fd = ::open(cut.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
      std::string content;
      while (content.size() < static_cast<size_t>(st.st_size)) content += aged.live_marker;
      const bool rewritten =
          fd >= 0 && ::pwrite(fd, content.data(), static_cast<size_t>(st.st_size), 0) == st.st_size;
      if (fd >= 0) ::close(fd);
      if (!rewritten) throw std::runtime_error("cannot rewrite " + cut);
      aged.live_files.emplace_back(cut.substr(volume.HostPath("").size()), st.st_size);
    }
  }
  // As a disk is met after a restart: mounted afresh.
  DeleteAndCount(volume, deleted, aged, /*remount=*/true);
  return aged;
}

AgedVolume AgeVolume(LoopVolume& volume, const AgedShape& shape) {
  return shape.small_files > 0 ? AgeVolume(volume, shape.small_files)
                               : AgeVolumeNearlyFull(volume);
}

std::string FirstKeptFileChanged(const LoopVolume& volume, const AgedVolume& aged) {
  for (const auto& [relative, length] : aged.live_files) {
    std::ifstream in(volume.HostPath(relative), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return relative;
    if (content != Repeated(aged.live_marker, static_cast<size_t>(length))) return relative;
  }
  return "";
}

}  // namespace tmnv::testing
