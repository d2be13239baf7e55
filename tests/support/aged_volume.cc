#include "support/aged_volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace tmnv::testing {
namespace {

void WriteRepeated(const std::string& path, const std::string& marker, size_t bytes) {
  std::string content;
  while (content.size() < bytes) content += marker;
  content.resize(bytes);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

AgedVolume AgeVolume(LoopVolume& volume, int files) {
  AgedVolume aged{NewMarker("AGEDGONE"), NewMarker("AGEDLIVE")};
  std::mt19937 sizes(7);
  std::uniform_int_distribution<size_t> size_of(1024, 8192);
  std::vector<std::string> deleted;
  for (int i = 0; i < files; ++i) {
    const std::string folder = volume.HostPath("aged" + std::to_string(i / 1000));
    if (i % 1000 == 0 && ::mkdir(folder.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot make " + folder);
    }
    const std::string path = folder + "/f" + std::to_string(i);
    const bool goes = i % 2 == 0;
    WriteRepeated(path, goes ? aged.deleted_marker : aged.live_marker, size_of(sizes));
    if (goes) deleted.push_back(path);
  }
  ::sync();
  for (const std::string& path : deleted) {
    if (::unlink(path.c_str()) != 0) throw std::runtime_error("cannot delete " + path);
  }
  ::sync();
  aged.deleted_in_image = CountOccurrences(volume.ImagePath(), aged.deleted_marker);
  aged.live_in_image = CountOccurrences(volume.ImagePath(), aged.live_marker);
  return aged;
}

}  // namespace tmnv::testing
