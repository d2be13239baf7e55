#pragma once

#include <string>
#include <vector>

namespace tmnv::testing {

// A file of the host as it is, read whole; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// The names in a folder of the host, without "." and ".."; none when it cannot be read.
std::vector<std::string> Names(const std::string& folder);
// Writes a host file whole, making the folders above it first.
void WriteAll(const std::string& path, const std::string& bytes);

}  // namespace tmnv::testing
