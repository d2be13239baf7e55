/*
 * Reads, lists and writes real files of the host for tests, with no error raised by reading or
 * listing: a file that cannot be read gives an empty string, and a folder that cannot be read
 * gives no names.
 */
#include "support/host_files.h"

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tmnv::testing {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // A failed open or write is not reported: the temporary stream is flushed and closed when it is
  // destroyed at the end of this line.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace tmnv::testing
