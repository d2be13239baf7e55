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

// The golden record as an order's record template. Its first item is 2^53 + 1 bytes long, a
// size that canonical JSON cannot store unchanged, so no record would be written from it; the
// template holds 2^53 there.
inline std::string RecordTemplateFixture() {
  return Mutate(RecordFixture("golden_record.json"), "\"sizeBytes\":9007199254740993",
                "\"sizeBytes\":9007199254740992");
}

}  // namespace tmnv::testing
