#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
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
  const std::string tail = "Z ERROR Not in WinRE; give the volume with --volume\r\n";
  ASSERT_EQ(run.out.size(), 19 + tail.size()) << ::testing::PrintToString(run.out);
  const std::string stamp = run.out.substr(0, 19);
  EXPECT_EQ(run.out.substr(19), tail);
  for (size_t i = 0; i < stamp.size(); ++i) {
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (expected == '0') {
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    } else {
      EXPECT_EQ(stamp[i], expected) << stamp;
    }
  }
  EXPECT_LE(before, stamp);
  EXPECT_GE(after, stamp);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tmnv
