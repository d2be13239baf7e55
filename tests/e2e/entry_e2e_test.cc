#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "support/run_program.h"

namespace tmnv {
namespace {

std::string UtcStamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// Outside the recovery environment and without --volume the program runs nothing: one ERROR
// line on the console in UTC, no file touched, exit code 0.
TEST(EntryEndToEndTest, WithoutVolumeOutsideWinReOnlyTheErrorLine) {
  char pattern[] = "/tmp/tmnv-entry-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;

  const std::string before = UtcStamp(std::time(nullptr));
  // A zone far from UTC shows a stamp in local time at once.
  const testing_support::ProgramOutput run =
      testing_support::RunProgram(TMNV_BINARY, {}, {"TZ=Pacific/Kiritimati"}, folder.string());
  const std::string after = UtcStamp(std::time(nullptr));

  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const std::regex line(
      R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})Z ERROR Not in WinRE; give the volume with --volume\r\n)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(run.out, match, line)) << testing::PrintToString(run.out);
  EXPECT_LE(before, match[1].str());
  EXPECT_GE(after, match[1].str());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tmnv
