#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json_value.h"
#include "support/loop_volume.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

constexpr int kFiles = 2000;
constexpr int kNamedStreams = 100;
constexpr int kKills = 5;
constexpr int64_t kCluster = 4096;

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

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

// What a live stream is: its size, its content's hash and (main streams) the file's
// modification time.
struct Snapshot {
  int64_t size = 0;
  std::string sha;
  int64_t mtime_ns = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const std::string& path, bool named) {
  Snapshot s;
  const std::string content = ReadAll(path);
  s.size = static_cast<int64_t>(content.size());
  s.sha = Sha256(content);
  if (!named) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
  }
  return s;
}

// Writes the content and then marker copies up to the end of its last cluster, and cuts the
// stream back: the markers stay in the slack.
void WriteWithSlack(const std::string& path, const std::string& content, const std::string& marker) {
  std::string bytes = content;
  const size_t end = (content.size() + kCluster - 1) / kCluster * kCluster;
  while (bytes.size() < end) bytes += marker;
  bytes.resize(end);
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(content.size())), 0);
  ASSERT_EQ(::close(fd), 0);
}

// The program started with its standard output going to a file.
pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& environment,
            const std::string& folder, const std::string& output) {
  std::vector<std::string> argv_text{TMNV_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = environment;
  std::vector<char*> argv, envp;
  for (std::string& t : argv_text) argv.push_back(t.data());
  argv.push_back(nullptr);
  for (std::string& t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(folder.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(TMNV_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The highest cluster-tip percentage the program has printed so far, or -1.
int TipPercent(const std::string& output) {
  int best = -1;
  const std::string text = ReadAll(output);
  for (size_t at = text.find("ClusterTips "); at != std::string::npos;
       at = text.find("ClusterTips ", at + 1)) {
    int percent = 0;
    if (std::sscanf(text.c_str() + at, "ClusterTips %d %%", &percent) == 1) {
      best = std::max(best, percent);
    }
  }
  return best;
}

// A volume of a few thousand small files and about a hundred named streams, all with slack,
// through runs killed at random moments of the cluster-tip phase and one run to the end: no
// live stream is changed in size, content or modification time, nothing of the runs is left,
// the last run ends Completed, and no slack marker is left in the image.
TEST(TipPhaseCrash, KilledRunsLeaveEveryLiveStreamAsItWas) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const auto volume = LoopVolume::Create(
      {.kind = VolumeKind::kNtfs, .size_mib = 80, .ntfs_windows_streams = true});
  const std::string marker = NewMarker("TIPCRASH");
  const unsigned seed = std::random_device{}();
  std::mt19937 gen(seed);
  std::printf("seed %u\n", seed);
  const auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };

  // Live streams with old, distinct modification times.
  std::map<std::string, bool> streams;  // path -> named
  for (int i = 0; i < kFiles; ++i) {
    const std::string folder = volume->HostPath("d" + std::to_string(i % 24));
    ::mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/f" + std::to_string(i) + ".bin";
    std::string content(800 + gen() % 3200, '\0');
    for (char& c : content) c = static_cast<char>('a' + gen() % 26);
    WriteWithSlack(path, content, marker);
    streams[path] = false;
    if (i % (kFiles / kNamedStreams) == 0) {
      std::string named(1200 + gen() % 2400, '\0');
      for (char& c : named) c = static_cast<char>('A' + gen() % 26);
      WriteWithSlack(path + ":s" + std::to_string(i), named, marker);
      streams[path + ":s" + std::to_string(i)] = true;
    }
    const struct timespec times[2] = {{1300000000 + i, 100 * (i % 9999)},
                                      {1200000000 + i, 100 * (i % 7777)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  ASSERT_EQ(static_cast<int>(streams.size()), kFiles + kNamedStreams);
  std::map<std::string, Snapshot> before;
  for (const auto& [path, named] : streams) before[path] = Take(path, named);
  auto damaged = [&] {
    int count = 0;
    for (const auto& [path, named] : streams) {
      if (!(Take(path, named) == before[path])) ++count;
    }
    return count;
  };

  std::printf("volume ready (%.1f s)\n", seconds());
  volume->Unmount();
  // The proof can fail: the markers are in the image before the runs.
  ASSERT_GT(CountOccurrences(volume->ImagePath(), marker), kFiles);
  volume->Mount();

  TempFolder orders, evidence, work;
  ASSERT_EQ(::mkdir((evidence / "Evidence").c_str(), 0755), 0);
  // Every run takes the order up; each gets it anew.
  auto write_order = [&] {
    std::ofstream(orders / "reset-job.json")
        << R"({"version": 1, "jobId": "CRASH-1", "computerName": "CRASH", "eraseMethod": 0, )"
        << R"("isSsd": false, "target": {"volumePath": "E:\\Evidence"}})";
  };
  const std::vector<std::string> args{"--folder", orders.Path(), "--volume", "W:\\"};
  const std::vector<std::string> environment{"TMNV_DRIVES=W=" + volume->MountPoint() +
                                             ";E=" + evidence.Path()};

  int damaged_total = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const std::string output = work / ("run" + std::to_string(kill) + ".txt");
    write_order();
    const pid_t pid = Start(args, environment, work.Path(), output);
    ASSERT_GT(pid, 0);
    // A moment of the phase: after a random share of its files, and a random pause more.
    const int target = 5 + static_cast<int>(gen() % 12) * 5;
    const auto pause = std::chrono::milliseconds(gen() % 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int percent = -1;
    while ((percent = TipPercent(output)) < target &&
           std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the run ended\n" << ReadAll(output);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = ReadAll(output);
    ASSERT_GE(percent, target) << text;
    // Still in the cluster-tip phase when it was killed.
    ASSERT_EQ(text.find("FreeSpace "), std::string::npos) << text;
    const int now = damaged();
    damaged_total += now;
    std::printf("kill %d at %d %% + %d ms: %d streams damaged (%.1f s)\n", kill + 1, target,
                static_cast<int>(pause.count()), now, seconds());
  }

  write_order();
  const testing_support::ProgramOutput last =
      testing_support::RunProgram(TMNV_BINARY, args, environment, work.Path());
  ASSERT_EQ(last.exit_code, 0) << last.out << last.err;
  const int remaining = damaged();
  std::printf("%d kills, %d streams damaged right after them, %d left after the next run (%.1f s)\n",
              kKills, damaged_total, remaining, seconds());
  EXPECT_EQ(remaining, 0);
  for (const auto& [path, named] : streams) {
    EXPECT_TRUE(Take(path, named) == before[path]) << path;
  }

  // The last run's result; the killed ones wrote none.
  const std::string logs = evidence / "Evidence/TMNV-Logs";
  std::vector<std::string> results;
  for (const std::string& run : Names(logs)) {
    if (::access((logs + "/" + run + "/reset-result.json").c_str(), F_OK) == 0) {
      results.push_back(logs + "/" + run);
    }
  }
  ASSERT_EQ(results.size(), 1u) << last.out;
  const std::string result_text = ReadAll(results[0] + "/reset-result.json");
  const json::JsonValue result = json::Parse(result_text);
  ASSERT_NE(result.Find("status"), nullptr);
  EXPECT_EQ(result.Find("status")->text, "Completed") << result_text << last.out;
  EXPECT_EQ(result.Find("errors")->items.size(), 0u) << result_text;
  // The last kill's journal was found and read.
  EXPECT_NE(ReadAll(results[0] + "/reset.log").find("streams restored from an interrupted run"),
            std::string::npos);

  for (const std::string& name : Names(volume->MountPoint())) {
    EXPECT_EQ(name.find(".tmnv_"), std::string::npos) << name;
  }
  volume->Unmount();
  EXPECT_EQ(CountOccurrences(volume->ImagePath(), marker), 0);
}

}  // namespace
}  // namespace tmnv::testing
