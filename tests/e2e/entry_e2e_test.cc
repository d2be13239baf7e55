#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

// The wall clock as the program reads it for its log stamps (CLOCK_REALTIME, cut to whole
// seconds). time() is not the same clock: it is served from a coarser copy that can lag a
// second behind, and a bracket taken with it misses the program's stamp now and then.
std::string UtcStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm tm{};
  gmtime_r(&now.tv_sec, &tm);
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

  const std::string before = UtcStamp();
  // A zone far from UTC shows a stamp in local time at once.
  const testing_support::ProgramOutput run =
      testing_support::RunProgram(TMNV_BINARY, {}, {"TZ=Pacific/Kiritimati"}, folder.string());
  const std::string after = UtcStamp();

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

// --help and -h print the usage to standard output and do nothing else: no log line, no file,
// exit code 0, whatever else the line holds.
TEST(EntryEndToEndTest, HelpPrintsTheUsageOnly) {
  const std::vector<std::vector<std::string>> lines = {
      {"--help"}, {"-h"}, {"--volume", "C:\\", "-h"}};
  for (const std::vector<std::string>& args : lines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    char pattern[] = "/tmp/tmnv-entry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    std::filesystem::create_directory(folder / "c");
    const std::string drives = "TMNV_DRIVES=C=" + (folder / "c").string();

    const testing_support::ProgramOutput run =
        testing_support::RunProgram(TMNV_BINARY, args, {drives}, folder.string());

    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(
        run.out.starts_with("Usage: reset-module [--volume VOLUME] [--folder FOLDER] "
                            "[--dry-run]\n"))
        << run.out;
    for (const char* part : {"--dry-run", "reset-job.json", "TMNV_DRIVES", "TMNV_REGISTRY",
                             "Recovery\\OEM\\TmNorvane-Nachweis", "ignored", "README"}) {
      EXPECT_NE(run.out.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with(".\n"));
    EXPECT_TRUE(std::filesystem::is_empty(folder / "c"));
    std::filesystem::remove(folder / "c");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
  }
}

// A test that runs the program as another user works wherever the build lies: root's own
// checkout sits below /root (0700), which that user cannot enter. A program that cannot be
// started says why instead of ending 127 without a word.
TEST(EntryEndToEndTest, AnotherUserRunsTheProgramWhereverTheBuildLies) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  constexpr uint32_t kNobody = 65534;
  const testing::TempFolder temp;
  const std::string private_folder = temp / "private";
  ASSERT_EQ(::mkdir(private_folder.c_str(), 0700), 0);
  const std::string binary = private_folder + "/reset-module";
  std::filesystem::copy_file(TMNV_BINARY, binary);

  const testing_support::ProgramOutput run =
      testing_support::RunProgram(binary, {"--help"}, {}, temp.Path(), {.user = kNobody});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Usage: reset-module")) << run.out;

  const testing_support::ProgramOutput missing = testing_support::RunProgram(
      temp / "no-such-program", {"--help"}, {}, temp.Path());
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_EQ(missing.err, "test child: execve of " + temp / "no-such-program" +
                             " failed: No such file or directory\n");
}

}  // namespace
}  // namespace tmnv
