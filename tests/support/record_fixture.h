#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/build_info.h"

namespace tmnv::testing {

// A record fixture from this folder with the build's schema host filled in.
inline std::string RecordFixture(const std::string& name) {
  std::ifstream in(std::string(TMNV_SOURCE_DIR) + "/tests/erasure_records/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  const std::string placeholder = "@SCHEMA_HOST@";
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at)) {
    text.replace(at, placeholder.size(), build_info::kSchemaHost);
  }
  return text;
}

// `text` with its one occurrence of `find` replaced; a fixture edit that does not hit exactly
// one place is a fault of the test.
inline std::string Mutate(std::string text, const std::string& find, const std::string& replace) {
  const size_t at = text.find(find);
  EXPECT_NE(at, std::string::npos) << find;
  if (at == std::string::npos) return text;
  EXPECT_EQ(text.find(find, at + 1), std::string::npos) << "not unique: " << find;
  text.replace(at, find.size(), replace);
  return text;
}

}  // namespace tmnv::testing
