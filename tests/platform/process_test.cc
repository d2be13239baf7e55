#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "platform/linux/linux_parts.h"
#include "platform/process.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using platform::ProcessWait;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A temporary folder that is put in front of PATH, where tests place stand-in programs.
class ProcessTest : public ::testing::Test {
 protected:
  // Only the test folder is searched.
  void UseOnlyTestFolder() { path_.emplace("PATH", dir_.string()); }
  void PutTestFolderFirst() {
    const char* old = getenv("PATH");
    path_.emplace("PATH", dir_.string() + (old != nullptr ? ":" + std::string(old) : ""));
  }

  void WriteProgram(const std::string& name, const std::string& body) {
    const fs::path file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    chmod(file.c_str(), 0755);
  }

  testing::TempFolder temp_;
  const fs::path dir_ = temp_.Path();
  std::optional<testing::ScopedEnv> path_;
  platform::Processes& processes_ = *platform::linux_impl::LinuxProcesses();
};

TEST_F(ProcessTest, MissingProgramIsWindowsErrorFileNotFound) {
  UseOnlyTestFolder();
  try {
    processes_.Run("wpeutil.exe", {"InitializeNetwork"}, 1000);
    FAIL() << "a program that does not exist was started";
  } catch (const WindowsErrorFailure& failure) {
    EXPECT_EQ(failure.Code(), win32::kFileNotFound);
    EXPECT_TRUE(failure.Is(FailureKind::kWindowsError));
  }
}

TEST_F(ProcessTest, ProgramThatIsNotExecutableIsAccessDenied) {
  UseOnlyTestFolder();
  std::ofstream(dir_ / "wpeutil") << "#!/bin/sh\n";
  chmod((dir_ / "wpeutil").c_str(), 0644);
  try {
    processes_.Run("wpeutil", {}, 1000);
    FAIL() << "a file without execute permission was started";
  } catch (const WindowsErrorFailure& failure) {
    EXPECT_EQ(failure.Code(), win32::kAccessDenied);
  }
}

// A name or argument holding U+0000 would reach the program cut short: it is an invalid name,
// and nothing is started.
TEST_F(ProcessTest, NulInTheNameOrAnArgumentIsAnInvalidName) {
  PutTestFolderFirst();
  const fs::path ran = dir_ / "ran.txt";
  WriteProgram("wpeutil", "touch '" + ran.string() + "'\n");
  using namespace std::string_literals;
  const std::pair<std::string, std::vector<std::string>> calls[] = {
      {"wpeutil\0x"s, {"InitializeNetwork"}},
      {"wpeutil.exe", {"InitializeNetwork\0x"s}},
      {"wpeutil.exe", {"InitializeNetwork", "\0"s}},
  };
  for (const auto& [name, arguments] : calls) {
    try {
      processes_.Run(name, arguments, 60'000);
      ADD_FAILURE() << "started";
    } catch (const WindowsErrorFailure& failure) {
      EXPECT_EQ(failure.Code(), win32::kInvalidName);
    }
  }
  EXPECT_FALSE(fs::exists(ran));
}

// The Windows name is found without ".exe", gets exactly its arguments (no shell splits or
// expands them), and inherits none of the module's own open files.
TEST_F(ProcessTest, StartsProgramDirectlyWithArgumentsAndNoOwnFiles) {
  PutTestFolderFirst();
  const fs::path marker = dir_ / "module-log-stand-in.txt";
  // Opened without close-on-exec on purpose: the start itself must keep it from the child.
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 3);
  const fs::path args = dir_ / "args.txt";
  const fs::path fds = dir_ / "fds.txt";
  WriteProgram("wpeutil", "printf '%s\\n' \"$@\" > '" + args.string() +
                              "'\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > '" +
                              fds.string() + "'\n");

  EXPECT_EQ(processes_.Run("wpeutil.exe", {"InitializeNetwork", "$HOME; a b"}, 60'000),
            ProcessWait::kEnded);
  close(fd);

  EXPECT_EQ(ReadText(args), "InitializeNetwork\n$HOME; a b\n");
  const std::string open_files = ReadText(fds);
  EXPECT_FALSE(open_files.empty());
  EXPECT_EQ(open_files.find(marker.filename().string()), std::string::npos) << open_files;
}

TEST_F(ProcessTest, ProgramRunningPastTheTimeIsStopped) {
  PutTestFolderFirst();
  const fs::path pid_file = dir_ / "pid.txt";
  WriteProgram("wpeutil", "echo $$ > '" + pid_file.string() + ".tmp'\nmv '" + pid_file.string() +
                              ".tmp' '" + pid_file.string() + "'\nexec sleep 60\n");

  EXPECT_EQ(processes_.Run("wpeutil", {"InitializeNetwork"}, 1000), ProcessWait::kTimedOut);

  // The stand-in wrote its id before it slept; it has been stopped and reaped since.
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t pid = static_cast<pid_t>(std::stol(ReadText(pid_file)));
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tmnv
