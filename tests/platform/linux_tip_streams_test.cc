#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "base/failure.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/tip_streams.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

uint32_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.Win32Code();
  }
  return 0;
}

class LinuxTipStreamsTest : public ::testing::Test {
 protected:
  platform::TipStreams& streams_ = *platform::Native().tip_streams;
  TempFolder folder_;
};

// "Shared with nobody": a file another descriptor holds open is in use (32); a read-only file
// is refused as Windows refuses it (5); a missing one is 2.
TEST_F(LinuxTipStreamsTest, OpenRefusals) {
  const std::string path = folder_ / "a.bin";
  std::ofstream(path) << "content";
  {
    const int other = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path, ""); }), 32u);
    ::close(other);
  }
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path, "")->Close(); }), 0u);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path, ""); }), 5u);
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(folder_ / "gone", ""); }), 2u);
}

// The attributes an open is given answer its read-only check; an open given none reads them
// afresh, whatever was read or set before.
TEST_F(LinuxTipStreamsTest, AttributesGivenToAnOpenAnswerItsReadOnlyCheck) {
  platform::FileSystem& files = *platform::Native().files;
  const std::string path = folder_ / "b.bin";
  std::ofstream(path) << "content";
  EXPECT_EQ(files.GetAttributes(path) & platform::attr::kReadOnly, 0u);
  files.SetAttributes(path, platform::attr::kReadOnly);
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path, ""); }), 5u);
  files.SetAttributes(path, platform::attr::kNormal);
  const uint32_t writable = files.GetAttributes(path);
  EXPECT_EQ(writable & platform::attr::kReadOnly, 0u);
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path, "")->Close(); }), 0u);
  // Attributes read before the file became read-only answer nothing for an open given none.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path, ""); }), 5u);
  // Given, they decide, either way.
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path, "", writable)->Close(); }), 0u);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path, "", platform::attr::kReadOnly); }), 5u);

  // The link count comes with the attributes of the look that read them; a link question
  // after an attribute read is answered by the entry as it is then.
  std::optional<uint32_t> seen;
  EXPECT_EQ(files.GetAttributesAndLinks(path, seen), writable);
  EXPECT_EQ(seen, 1u);
  ASSERT_EQ(::link(path.c_str(), (folder_ / "c.bin").c_str()), 0);
  files.GetAttributesAndLinks(path, seen);
  EXPECT_EQ(seen, 2u);
  ASSERT_EQ(::link(path.c_str(), (folder_ / "d.bin").c_str()), 0);
  uint32_t links = 0;
  ASSERT_TRUE(streams_.TryGetLinkCount(path, links));
  EXPECT_EQ(links, 3u);
}

// A file path or stream name holding U+0000 (a marked name among them) is an invalid name:
// nothing is opened, listed or asked under the text before the NUL.
TEST_F(LinuxTipStreamsTest, NulInAPathOrStreamNameIsAnInvalidName) {
  const std::string path = folder_ / "a.bin";
  std::ofstream(path) << "content";
  using namespace std::string_literals;
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path + "\0x"s, ""); }), 123u);
  EXPECT_EQ(CodeOf([&] { streams_.OpenExclusive(path, ":\0a\\b:$DATA"s); }), 123u);
  const auto held = platform::Native().files->OpenFolder(folder_.Path());
  EXPECT_EQ(CodeOf([&] { streams_.CreateJournalFile(*held, "a.bin\0.tmp"s); }), 123u);
  std::string name;
  uint32_t error = 0;
  EXPECT_FALSE(streams_.FindStreams(path + "\0x"s)->Next(name, error));
  EXPECT_EQ(error, 123u);
  uint32_t links = 0;
  EXPECT_FALSE(streams_.TryGetLinkCount(path + "\0x"s, links));
}

// Lengthening, writing and shortening leave content and times as they were when the times
// were kept.
TEST_F(LinuxTipStreamsTest, WorkOnAStreamKeepsItsTimes) {
  const std::string path = folder_ / "a.bin";
  std::ofstream(path) << "0123456789";
  const struct timespec old_times[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  auto stream = streams_.OpenExclusive(path, "");
  EXPECT_EQ(stream->KeepFileTimes(), 0u);
  EXPECT_EQ(stream->Length(), 10);
  stream->SetLength(4096);
  const uint8_t pattern[3] = {0x5A, 0x5A, 0x5A};
  stream->WriteAt(10, pattern);
  stream->FlushToDisk();
  stream->SetLength(10);
  stream->Close();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

// Away from NTFS a file has its main stream only; the list ends with 38.
TEST_F(LinuxTipStreamsTest, StreamListAndJournalFile) {
  const std::string path = folder_ / "a.bin";
  std::ofstream(path) << "x";
  auto search = streams_.FindStreams(path);
  std::string name;
  uint32_t error = 0;
  ASSERT_TRUE(search->Next(name, error));
  EXPECT_EQ(name, "::$DATA");
  EXPECT_FALSE(search->Next(name, error));
  EXPECT_EQ(error, 38u);
  EXPECT_FALSE(streams_.FindStreams(folder_ / "gone")->Next(name, error));
  EXPECT_EQ(error, 2u);
  EXPECT_FALSE(streams_.FindStreams(folder_ / "gone/a.bin")->Next(name, error));
  EXPECT_EQ(error, 3u);

  uint32_t links = 0;
  ASSERT_EQ(::link(path.c_str(), (folder_ / "b.bin").c_str()), 0);
  ASSERT_TRUE(streams_.TryGetLinkCount(path, links));
  EXPECT_EQ(links, 2u);

  const std::string journal = folder_ / ".tmnv_tips_x.tmp";
  const auto held = platform::Native().files->OpenFolder(folder_.Path());
  auto file = streams_.CreateJournalFile(*held, ".tmnv_tips_x.tmp");
  EXPECT_EQ(CodeOf([&] { streams_.CreateJournalFile(*held, ".tmnv_tips_x.tmp"); }), 80u);
  // A link at the name is an entry there, never followed.
  ASSERT_EQ(::symlink((folder_ / "new").c_str(), (folder_ / ".tmnv_tips_l.tmp").c_str()), 0);
  EXPECT_EQ(CodeOf([&] { streams_.CreateJournalFile(*held, ".tmnv_tips_l.tmp"); }), 80u);
  EXPECT_NE(::access((folder_ / "new").c_str(), F_OK), 0);
  const std::string_view line = "a long first line";
  file->WriteAt(0, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  file->WriteAt(0, std::span(reinterpret_cast<const uint8_t*>("short"), 5));
  file->SetLength(5);
  file->FlushToDisk();
  file->Close();
  std::ifstream in(journal);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "short");
}

// The journal deletes its name only while the name leads to it: a journal moved away, and
// whatever was put at its name, stay as they are.
TEST_F(LinuxTipStreamsTest, JournalDeletesOnlyItsOwnName) {
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> meanwhile;
    bool deleted;
  };
  const std::string host = folder_ / "host.txt";
  const std::vector<Case> cases = {
      {"kept", [](const std::string&) {}, true},
      {"moved away",
       [&](const std::string& name) { std::rename(name.c_str(), (name + ".away").c_str()); },
       false},
      {"replaced by a file",
       [&](const std::string& name) {
         std::rename(name.c_str(), (name + ".away").c_str());
         std::ofstream(name) << "stranger";
       },
       false},
      {"replaced by a link",
       [&](const std::string& name) {
         std::rename(name.c_str(), (name + ".away").c_str());
         ASSERT_EQ(::symlink(host.c_str(), name.c_str()), 0);
       },
       false},
  };
  const auto held = platform::Native().files->OpenFolder(folder_.Path());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::ofstream(host) << "host";
    const std::string name = ".tmnv_tips_" + std::to_string(i) + ".tmp";
    const std::string path = folder_ / name;
    auto file = streams_.CreateJournalFile(*held, name);
    cases[i].meanwhile(path);
    EXPECT_EQ(CodeOf([&] { file->Delete(); }), cases[i].deleted ? 0u : 1920u);
    file->Close();
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st) == 0, !cases[i].deleted && i > 1);
    EXPECT_EQ(::access((path + ".away").c_str(), F_OK) == 0, !cases[i].deleted);
    std::ifstream in(host);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "host");
  }
}

}  // namespace
}  // namespace tmnv::testing
