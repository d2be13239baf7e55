/*
 * Tests the erase-method factory and the fill passes it builds. Each method's pass list is reduced
 * to short strings by `Describe`, so whole lists compare as vectors. Other tests check the
 * argument failures for unknown methods and for pass counts below one, the naming of methods, and
 * how a user pattern keeps its position across `Fill` calls. They also check that a random pass
 * writes only its range and that equal Gutmann passes keep separate state.
 */
#include "erasure_engine/erase_methods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace tmnv {
namespace {

using ::testing::HasSubstr;

// What a pass writes into the first bytes of a fresh buffer, or "R" for a random pass.
std::string Describe(IFillMethod& pass) {
  // Filling twice separates passes that repeat one byte (both buffers equal) from passes whose
  // output changes between calls.
  std::vector<uint8_t> a(64), b(64);
  pass.Fill(a, 0, 64);
  pass.Fill(b, 0, 64);
  const bool constant_a = std::all_of(a.begin(), a.end(), [&](uint8_t v) { return v == a[0]; });
  if (a != b && !constant_a) {
    // A patterned pass continues across calls, so compare it as one stream instead.
    bool periodic = true;
    // A three-byte pattern continues where it stopped, so `b` differs from `a`; `a` still repeats
    // every 3 bytes, e.g. 92 49 24 92 49 24, and so is not taken as random.
    for (size_t i = 3; i < a.size(); ++i) periodic = periodic && a[i] == a[i - 3];
    if (!periodic) return "R";
  }
  char text[8];
  // Three bytes print as six hex digits plus the terminator, which fits the 8-character buffer.
  std::snprintf(text, sizeof text, "%02X%02X%02X", a[0], a[1], a[2]);
  return text;
}

std::vector<std::string> Describe(const FillMethodList& passes) {
  std::vector<std::string> out;
  for (const auto& pass : passes) out.push_back(Describe(*pass));
  return out;
}

class EraseMethodsTest : public ::testing::Test {
 protected:
  testing::FakePlatform platform_;
};

TEST_F(EraseMethodsTest, EveryMethodBuildsItsPassesInOrder) {
  // Thirty-five passes: four random ones at each end around the fixed patterns.
  const std::vector<std::string> gutmann = {
      "R",      "R",      "R",      "R",      "555555", "AAAAAA", "924924", "492492", "249249",
      "000000", "111111", "222222", "333333", "444444", "555555", "666666", "777777", "888888",
      "999999", "AAAAAA", "BBBBBB", "CCCCCC", "DDDDDD", "EEEEEE", "FFFFFF", "924924", "492492",
      "249249", "6DB6DB", "B6DB6D", "DB6DB6", "R",      "R",      "R",      "R"};
  // `custom` is the optional pass count; the Zeros rows expect one pass whether it is unset or 0,
  // and Random with 3 expects three random passes.
  const struct {
    EraseMethod method;
    std::optional<int32_t> custom;
    std::vector<std::string> passes;
  } cases[] = {
      {EraseMethod::Zeros, std::nullopt, {"000000"}},
      {EraseMethod::Zeros, 0, {"000000"}},
      {EraseMethod::Nsa3, std::nullopt, {"R", "000000", "R"}},
      {EraseMethod::Nsa7, 0, {"F6F6F6", "000000", "FFFFFF", "R", "000000", "FFFFFF", "R"}},
      {EraseMethod::Bsi, std::nullopt, {"000000", "FFFFFF", "000000", "FFFFFF", "000000", "R"}},
      {EraseMethod::Gutmann, std::nullopt, gutmann},
      {EraseMethod::Random, std::nullopt, {"R"}},
      {EraseMethod::Random, 3, {"R", "R", "R"}},
      {EraseMethod::Solid, std::nullopt, {"R"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EnumName(c.method));
    EXPECT_EQ(Describe(EraseMethodFactory::CreateFillMethods(c.method, c.custom)), c.passes);
  }
}

// Both values outside the enumeration and a pass count of 0 or below throw `Failure` as out of
// range, naming the parameter in the message.
TEST_F(EraseMethodsTest, UnknownMethodsAndEmptyListsAreArgumentFailures) {
  const struct {
    int32_t method;
    std::optional<int32_t> custom;
    const char* message;
    const char* parameter;
  } cases[] = {
      {7, std::nullopt, "Unknown erase method.", "'method'"},
      {-1, std::nullopt, "Unknown erase method.", "'method'"},
      {5, 0, "An erase method needs at least one pass.", "'customPasses'"},
      {5, -1, "An erase method needs at least one pass.", "'customPasses'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    try {
      EraseMethodFactory::CreateFillMethods(static_cast<EraseMethod>(c.method), c.custom);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(f.Kind(), FailureKind::kArgumentOutOfRange);
      EXPECT_EQ(f.HResult(), 0x80131502u);
      EXPECT_THAT(f.Message(), HasSubstr(c.message));
      EXPECT_THAT(f.Message(), HasSubstr(c.parameter));
    }
  }
}

TEST_F(EraseMethodsTest, MethodNamesAreMemberNamesOrTheNumber) {
  EXPECT_EQ(EnumName(EraseMethod::Gutmann), "Gutmann");
  EXPECT_EQ(EnumName(EraseMethod::Solid), "Solid");
  // A value with no member name is printed as its number.
  EXPECT_EQ(EnumName(static_cast<EraseMethod>(9)), "9");
}

// Four bytes from offset 3 write 92 49 24 92 and leave the position at 4 mod 3 = 1, so the next
// call starts at 0x49.
TEST_F(EraseMethodsTest, UserPatternRunsOnAcrossCallsAndTouchesOnlyItsRange) {
  FillUserPattern pattern({0x92, 0x49, 0x24});
  std::vector<uint8_t> buffer(10, 0xEE);
  pattern.Fill(buffer, 3, 4);
  EXPECT_EQ(buffer,
            (std::vector<uint8_t>{0xEE, 0xEE, 0xEE, 0x92, 0x49, 0x24, 0x92, 0xEE, 0xEE, 0xEE}));
  pattern.Fill(buffer, 0, 0);  // writes nothing, keeps the position
  EXPECT_EQ(pattern.Position(), 1);
  pattern.Fill(buffer, 0, 4);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4),
            (std::vector<uint8_t>{0x49, 0x24, 0x92, 0x49}));
}

// Bytes 3 and 12 lie just outside the written range [4, 12).
TEST_F(EraseMethodsTest, RandomPassFillsExactlyItsRange) {
  FillRandom pass;
  std::vector<uint8_t> buffer(16, 0xEE);
  pass.Fill(buffer, 4, 8);
  EXPECT_EQ(buffer[3], 0xEE);
  EXPECT_EQ(buffer[12], 0xEE);
  EXPECT_FALSE(
      std::all_of(buffer.begin() + 4, buffer.begin() + 12, [](uint8_t v) { return v == 0xEE; }));
}

// Indexes 6 and 25 both hold the 924924 pattern; if they shared one object, the second fill would
// start at 0x24.
TEST_F(EraseMethodsTest, EqualPassesAreSeparateObjects) {
  const FillMethodList passes = EraseMethodFactory::CreateGutmannPasses();
  ASSERT_EQ(passes.size(), 35u);
  std::vector<uint8_t> buffer(2);
  passes[6]->Fill(buffer, 0, 2);  // pass 7 moves on; pass 26 must still start at its beginning
  passes[25]->Fill(buffer, 0, 2);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0x92, 0x49}));
}

TEST_F(EraseMethodsTest, EmptyPatternIsRefused) {
  try {
    FillUserPattern pattern({});
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.Kind(), FailureKind::kArgument);
    EXPECT_THAT(f.Message(), HasSubstr("Pattern cannot be null or empty."));
    EXPECT_THAT(f.Message(), HasSubstr("'pattern'"));
  }
}

}  // namespace
}  // namespace tmnv
