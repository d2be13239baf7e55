#include <fcntl.h>
#include <sys/file.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/failure.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/linux/linux_parts.h"
#include "support/host_files.h"
#include "support/temp_folder.h"

namespace tmnv::platform {
namespace {

using ::testing::UnorderedElementsAre;
using testing::ScopedEnv;
using testing::TempFolder;

constexpr char kInterruptedWrite[] = ".reset-result.json.0123456789abcdef.tmp";

class LinuxFilesTest : public ::testing::Test {
 protected:
  // The temporary folder is drive T: so that the calls go through the drive map.
  LinuxFilesTest() : drives_("TMNV_DRIVES", "T=" + temp_.Path()) {}

  static void Touch(const std::string& path, const char* content = "x") {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content, strlen(content)), static_cast<ssize_t>(strlen(content)));
    ::close(fd);
  }

  static FailureKind KindOf(const std::function<void()>& call, uint32_t* code = nullptr) {
    try {
      call();
    } catch (const Failure& failure) {
      if (code) *code = failure.Win32Code();
      return failure.Kind();
    }
    ADD_FAILURE() << "no failure";
    return FailureKind::kOther;
  }

  // The Windows code the call fails with; 0 when it does not.
  static uint32_t CodeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const Failure& failure) {
      return failure.Win32Code();
    }
    return 0;
  }

  FileSystem& fs_ = *linux_impl::LinuxFileSystem();
  TempFolder temp_;
  ScopedEnv drives_;
};

TEST_F(LinuxFilesTest, WritesReadsAndAppendsThroughTheDriveMap) {
  fs_.CreateDirectories("T:\\a\\b");
  fs_.CreateDirectories("t:\\a\\b\\");  // existing: no failure
  EXPECT_TRUE(fs_.DirectoryExists("T:\\a\\b"));
  fs_.WriteAllBytes("T:\\a\\b\\f.txt", "one");
  fs_.WriteAllBytes("T:\\a\\b\\f.txt", "two");  // replaced
  {
    std::unique_ptr<OutputFile> file = fs_.OpenAppend("T:\\a\\b\\f.txt");
    file->Write("+three");
    file->Flush();
    file->Close();
    file->Close();  // a second close does nothing
    EXPECT_THROW(file->Write("late"), Failure);
  }
  EXPECT_EQ(fs_.ReadAllBytes("T:\\a\\b\\f.txt", UINT64_MAX), "two+three");
  EXPECT_TRUE(fs_.FileExists("T:\\a\\b\\f.txt"));
  EXPECT_FALSE(fs_.FileExists("T:\\a\\b"));
  EXPECT_FALSE(fs_.DirectoryExists("Q:\\a"));  // unmapped drive: no folder, no failure
  // The descriptor of an appended file is not inherited by children.
  std::unique_ptr<OutputFile> open = fs_.OpenAppend(temp_ / "log");
  bool found_cloexec_leak = false;
  for (int fd = 3; fd < 64; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[512] = {};
    if (flags >= 0 && ::readlink(link, target, sizeof target - 1) > 0 &&
        std::string(target) == temp_ / "log" && (flags & FD_CLOEXEC) == 0) {
      found_cloexec_leak = true;
    }
  }
  EXPECT_FALSE(found_cloexec_leak);
}

TEST_F(LinuxFilesTest, FolderGivenAsFileIsAccessDenied) {
  fs_.CreateDirectories("T:\\dir");
  uint32_t code = 0;
  EXPECT_EQ(KindOf([&] { fs_.ReadAllBytes("T:\\dir", UINT64_MAX); }, &code),
            FailureKind::kAccessDenied);
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(KindOf([&] { fs_.OpenAppend("T:\\dir"); }, &code), FailureKind::kAccessDenied);
  EXPECT_EQ(KindOf([&] { fs_.WriteAllBytes("T:\\dir", "x"); }), FailureKind::kAccessDenied);
  EXPECT_EQ(KindOf([&] { fs_.DeleteFile("T:\\dir"); }), FailureKind::kAccessDenied);
}

// A pipe, a socket or a device is never opened as a file to read or append to, and asking
// never waits for a writer or reader; a link to a regular file is read as the file.
TEST_F(LinuxFilesTest, OnlyRegularFilesAreReadOrAppendedTo) {
  ASSERT_EQ(::mkfifo((temp_ / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((temp_ / "fifo_read").c_str(), 0644), 0);
  // A pipe that has a reader would take an append at once: still refused.
  const int reader = ::open((temp_ / "fifo_read").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = temp_ / "sock";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::symlink("/dev/zero", (temp_ / "zero").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (temp_ / "null").c_str()), 0);
  Touch(temp_ / "file", "content");
  ASSERT_EQ(::symlink((temp_ / "file").c_str(), (temp_ / "filelink").c_str()), 0);

  for (const char* name : {"fifo", "fifo_read", "sock", "zero", "null"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string("T:\\") + name;
    const FailureKind read = KindOf([&] { fs_.ReadAllBytes(path, 1024); });
    EXPECT_TRUE(read == FailureKind::kAccessDenied || read == FailureKind::kIo);
    const FailureKind append = KindOf([&] { fs_.OpenAppend(path); });
    EXPECT_TRUE(append == FailureKind::kAccessDenied || append == FailureKind::kIo);
  }
  EXPECT_EQ(fs_.ReadAllBytes("T:\\filelink", 1024), "content");
  // A log is never appended through a link: its lines would land wherever the link points.
  uint32_t code = 0;
  EXPECT_EQ(KindOf([&] { fs_.OpenAppend("T:\\filelink"); }, &code), FailureKind::kIo);
  EXPECT_EQ(code, win32::kCantAccessFile);
  EXPECT_EQ(fs_.ReadAllBytes("T:\\file", 1024), "content");
  ::close(sock);
  ::close(reader);
}

// A whole-file write replaces whatever stands at the name as an entry: a pipe (nobody reading
// it) without waiting, a link without touching what it leads to, an earlier file. A folder at
// the name, or a folder that is missing, is refused; no temporary file of the write remains.
TEST_F(LinuxFilesTest, WholeFileWritesReplaceTheEntryAtTheName) {
  Touch(temp_ / "target", "kept");
  ASSERT_EQ(::mkfifo((temp_ / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((temp_ / "target").c_str(), (temp_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (temp_ / "devlink").c_str()), 0);
  Touch(temp_ / "earlier", "an earlier, longer content");
  for (const char* name : {"fifo", "link", "devlink", "earlier", "new"}) {
    SCOPED_TRACE(name);
    fs_.WriteAllBytes(std::string("T:\\") + name, "whole");
    struct stat st {};
    ASSERT_EQ(::lstat((temp_ / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(fs_.ReadAllBytes(std::string("T:\\") + name, 1024), "whole");
  }
  EXPECT_EQ(fs_.ReadAllBytes("T:\\target", 1024), "kept");

  ::mkdir((temp_ / "folder").c_str(), 0755);
  uint32_t code = 0;
  EXPECT_EQ(KindOf([&] { fs_.WriteAllBytes("T:\\folder", "x"); }, &code),
            FailureKind::kAccessDenied);
  EXPECT_EQ(KindOf([&] { fs_.WriteAllBytes("T:\\gone\\f", "x"); }, &code),
            FailureKind::kDirectoryNotFound);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temp_.Path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("devlink", "earlier", "fifo", "folder", "link", "new",
                                            "target"));
}

// A file larger than the limit is refused with code 223 without being read; one of exactly
// the limit is read whole.
TEST_F(LinuxFilesTest, ReadStopsAtTheLimit) {
  Touch(temp_ / "ten", "0123456789");
  EXPECT_EQ(fs_.ReadAllBytes("T:\\ten", 10), "0123456789");
  uint32_t code = 0;
  EXPECT_EQ(KindOf([&] { fs_.ReadAllBytes("T:\\ten", 9); }, &code), FailureKind::kIo);
  EXPECT_EQ(code, win32::kFileTooLarge);
  EXPECT_EQ(KindOf([&] { fs_.ReadAllBytes("T:\\ten", 0); }, &code), FailureKind::kIo);
}

// The name limit of the file system that holds (or would hold) a folder: 255 bytes on the
// Linux file systems, counted in bytes of UTF-8.
TEST_F(LinuxFilesTest, NameFitsAsksTheFileSystemOfTheNearestFolder) {
  for (const std::string folder : {"T:\\", "T:\\not\\yet\\made", "Q:\\unmapped"}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(fs_.NameFits(folder, std::string(255, 'a')));
    EXPECT_FALSE(fs_.NameFits(folder, std::string(256, 'a')));
    std::string umlauts;
    for (int i = 0; i < 128; ++i) umlauts += "\xC3\xBC";  // 128 characters, 256 bytes
    EXPECT_FALSE(fs_.NameFits(folder, umlauts));
  }
}

TEST_F(LinuxFilesTest, MissingEntriesGiveTheWindowsKinds) {
  fs_.DeleteFile("T:\\nothing.txt");  // a missing file is no failure
  uint32_t code = 0;
  EXPECT_EQ(KindOf([&] { fs_.DeleteFile("T:\\no\\file.txt"); }, &code),
            FailureKind::kDirectoryNotFound);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(KindOf([&] { fs_.ReadAllBytes("T:\\file.txt", UINT64_MAX); }),
            FailureKind::kFileNotFound);
  EXPECT_EQ(KindOf([&] { fs_.ReadAllBytes("T:\\no\\file.txt", UINT64_MAX); }),
            FailureKind::kDirectoryNotFound);
  EXPECT_EQ(KindOf([&] { fs_.ListDirectory("T:\\no"); }), FailureKind::kDirectoryNotFound);
  EXPECT_EQ(KindOf([&] { fs_.RemoveDirectory("T:\\no"); }), FailureKind::kDirectoryNotFound);
  EXPECT_EQ(KindOf([&] { fs_.OpenAppend("T:\\no\\reset.log"); }), FailureKind::kDirectoryNotFound);
  EXPECT_EQ(KindOf([&] { fs_.ReadAllBytes("Q:\\x", UINT64_MAX); }, &code),
            FailureKind::kDriveNotFound);
  EXPECT_EQ(code, 15u);
  EXPECT_EQ(KindOf([&] { fs_.CreateDirectories("relative\\x"); }), FailureKind::kDriveNotFound);
}

TEST_F(LinuxFilesTest, CreateDirectoriesRefusesAFileInTheWayAndAMissingDriveFolder) {
  Touch(temp_ / "file");
  EXPECT_EQ(KindOf([&] { fs_.CreateDirectories("T:\\file\\sub"); }), FailureKind::kIo);
  ScopedEnv gone("TMNV_DRIVES", "T=" + temp_.Path() + "/missing");
  EXPECT_EQ(KindOf([&] { fs_.CreateDirectories("T:\\a"); }), FailureKind::kDirectoryNotFound);
  EXPECT_FALSE(::access((temp_ / "missing").c_str(), F_OK) == 0);
}

TEST_F(LinuxFilesTest, RemoveDirectoryTakesALinkItselfAndNeverWhatItLeadsTo) {
  ASSERT_EQ(::mkdir((temp_ / "target").c_str(), 0755), 0);
  Touch(temp_ / "target/keep.txt");
  ASSERT_EQ(::symlink((temp_ / "target").c_str(), (temp_ / "link").c_str()), 0);
  ASSERT_EQ(::symlink((temp_ / "gone").c_str(), (temp_ / "dangling").c_str()), 0);
  fs_.SetAttributes("T:\\link", attr::kNormal);  // links are never followed, not even here
  fs_.RemoveDirectory("T:\\link");
  fs_.RemoveDirectory("T:\\dangling");
  struct stat st {};
  EXPECT_NE(::lstat((temp_ / "link").c_str(), &st), 0);
  EXPECT_NE(::lstat((temp_ / "dangling").c_str(), &st), 0);
  EXPECT_EQ(fs_.ReadAllBytes("T:\\target\\keep.txt", UINT64_MAX), "x");
  EXPECT_EQ(::stat((temp_ / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  uint32_t code = 0;
  EXPECT_EQ(KindOf([&] { fs_.RemoveDirectory("T:\\target"); }, &code), FailureKind::kIo);
  EXPECT_EQ(code, 145u);  // not empty
}

TEST_F(LinuxFilesTest, ListsEntriesWithTheirOwnAttributes) {
  ASSERT_EQ(::mkdir((temp_ / "dir").c_str(), 0755), 0);
  Touch(temp_ / "file");
  Touch(temp_ / "readonly");
  ::chmod((temp_ / "readonly").c_str(), 0444);
  ASSERT_EQ(::symlink((temp_ / "dir").c_str(), (temp_ / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((temp_ / "file").c_str(), (temp_ / "filelink").c_str()), 0);
  std::vector<DirectoryEntry> entries = fs_.ListDirectory("T:\\");
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 5u);
  const std::pair<const char*, uint32_t> expected[] = {
      {"dir", attr::kDirectory},     {"dirlink", attr::kDirectory | attr::kReparsePoint},
      {"file", attr::kNormal},       {"filelink", attr::kReparsePoint},
      {"readonly", attr::kReadOnly},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].first);
    EXPECT_EQ(entries[i].attributes, expected[i].second) << entries[i].name;
    EXPECT_EQ(fs_.GetAttributes(std::string("T:\\") + expected[i].first), expected[i].second);
  }
  // Listed for their kinds only, plain files and folders come without their attributes (the
  // read-only file as a plain one); links come as above.
  std::vector<DirectoryEntry> kinds = fs_.ListDirectoryKinds("T:\\");
  std::sort(kinds.begin(), kinds.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  ASSERT_EQ(kinds.size(), 5u);
  const uint32_t kind_only[] = {attr::kDirectory, attr::kDirectory | attr::kReparsePoint,
                                attr::kNormal, attr::kReparsePoint, attr::kNormal};
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i].name, expected[i].first);
    EXPECT_EQ(kinds[i].attributes, kind_only[i]) << kinds[i].name;
  }
}

// A name Windows could not hold is listed with the mark before it, and whatever is done with a
// path made from it is refused as an invalid name: the entry its text would resolve to (here
// the live "victim" beside the folder) is never reached, and neither is the marked entry.
TEST_F(LinuxFilesTest, NamesWindowsCannotHoldAreListedMarkedAndNeverResolved) {
  ASSERT_EQ(::mkdir((temp_ / "old").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((temp_ / "victims").c_str(), 0755), 0);
  Touch(temp_ / "victims/victim", "live");
  Touch(temp_ / "old/..\\victims\\victim", "crafted");
  ASSERT_EQ(::mkdir((temp_ / "old/..\\victims").c_str(), 0755), 0);
  Touch(temp_ / "old/plain");
  std::vector<DirectoryEntry> entries = fs_.ListDirectory("T:\\old");
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  using namespace std::string_literals;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "\0..\\victims"s);
  EXPECT_TRUE(entries[0].IsDirectory());
  EXPECT_EQ(entries[1].name, "\0..\\victims\\victim"s);
  EXPECT_EQ(entries[1].ShownName(), "..\\victims\\victim");
  EXPECT_EQ(entries[2].name, "plain");
  EXPECT_FALSE(entries[2].HasUnusableName());
  for (const DirectoryEntry& entry : {entries[0], entries[1]}) {
    ASSERT_TRUE(entry.HasUnusableName());
    const std::string path = "T:\\old\\" + entry.name;
    const std::function<void()> calls[] = {
        [&] { fs_.DeleteFile(path); },
        [&] { fs_.RemoveDirectory(path); },
        [&] { fs_.SetAttributes(path, attr::kNormal); },
        [&] { fs_.GetAttributes(path); },
        [&] { fs_.ListDirectory(path); },
        [&] { fs_.ReadAllBytes(path, UINT64_MAX); },
        [&] { fs_.WriteAllBytes(path, "x"); },
        [&] { fs_.OpenAppend(path); },
        [&] { fs_.CreateDirectories(path + "\\x"); },
    };
    for (const auto& call : calls) {
      uint32_t code = 0;
      EXPECT_EQ(KindOf(call, &code), FailureKind::kIo);
      EXPECT_EQ(code, 123u);
    }
    EXPECT_FALSE(fs_.DirectoryExists(path));
    EXPECT_FALSE(fs_.FileExists(path));
  }
  struct stat st {};
  EXPECT_EQ(fs_.ReadAllBytes("T:\\victims\\victim", UINT64_MAX), "live");
  EXPECT_EQ(::stat((temp_ / "old/..\\victims\\victim").c_str(), &st), 0);
  EXPECT_EQ(::stat((temp_ / "old/..\\victims").c_str(), &st), 0);
}

// A path with U+0000 in it is never cut short at that character: the existing folder before
// it is not what the path names.
TEST_F(LinuxFilesTest, PathHoldingNulNamesNothing) {
  ASSERT_EQ(::mkdir((temp_ / "Evidence").c_str(), 0755), 0);
  using namespace std::string_literals;
  const std::string path = "T:\\Evidence\0zzz"s;
  EXPECT_FALSE(fs_.DirectoryExists(path));
  EXPECT_FALSE(fs_.DirectoryExists("T:\\Evidence\\\0"s));
  uint32_t code = 0;
  EXPECT_EQ(KindOf([&] { fs_.CreateDirectories(path + "\\TMNV-Logs"); }, &code), FailureKind::kIo);
  EXPECT_EQ(code, 123u);
  EXPECT_EQ(KindOf([&] { fs_.WriteAllBytes("T:\\f\0.txt"s, "x"); }, &code), FailureKind::kIo);
  EXPECT_EQ(code, 123u);
  struct stat st {};
  EXPECT_NE(::stat((temp_ / "f").c_str(), &st), 0);
  EXPECT_NE(::stat((temp_ / "Evidence/TMNV-Logs").c_str(), &st), 0);
}

// A FIFO is listed and deleted as an entry; nothing here opens it, so nothing waits for a
// writer.
TEST_F(LinuxFilesTest, FifoIsListedAndDeletedWithoutBeingOpened) {
  ASSERT_EQ(::mkfifo((temp_ / "pipe").c_str(), 0644), 0);
  const std::vector<DirectoryEntry> entries = fs_.ListDirectory("T:\\");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "pipe");
  EXPECT_FALSE(entries[0].IsDirectory());
  fs_.SetAttributes("T:\\pipe", attr::kNormal);
  fs_.DeleteFile("T:\\pipe");
  struct stat st {};
  EXPECT_NE(::lstat((temp_ / "pipe").c_str(), &st), 0);
}

// A walk by held folders starts at the volume a path names: a drive at its drive, a Linux path
// at the deepest mount point the kernel lists on its way (/proc is mounted on every Linux),
// never past a "..", and never at a folder that only a link makes look like one.
TEST_F(LinuxFilesTest, VolumeRootOfAPathIsTheDeepestMountPointItNames) {
  const std::string link = temp_.Path() + "/proc-link";
  ASSERT_EQ(::symlink("/proc", link.c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"T:\\a\\b", "T:\\"},
      {"/", "/"},
      {"/proc", "/proc"},
      {"/proc/self/fd", "/proc"},
      {"//proc/./self", "//proc"},
      {"/proc/../proc/self", "/"},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(fs_.VolumeRootOf(path), root) << path;
  const std::string through_link = fs_.VolumeRootOf(link + "/self");
  EXPECT_EQ(through_link, fs_.VolumeRootOf(temp_.Path()));
  EXPECT_EQ(through_link.find("proc-link"), std::string::npos) << through_link;
}

TEST_F(LinuxFilesTest, ReadOnlyAttributeIsTheWriteBits) {
  Touch(temp_ / "f");
  fs_.SetAttributes("T:\\f", attr::kReadOnly | attr::kHidden);
  struct stat st {};
  ASSERT_EQ(::stat((temp_ / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(fs_.GetAttributes("T:\\f"), attr::kReadOnly);
  fs_.SetAttributes("T:\\f", attr::kNormal);
  ASSERT_EQ(::stat((temp_ / "f").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_EQ(fs_.GetAttributes("T:\\f"), attr::kNormal);
}

// An entry swapped since its held folder listed it is refused as changed (1920): a subfolder
// now a link is not entered, and a file now a link, pipe or other file gets no attributes, nor
// does what the link leads to. A link that was listed as one keeps its own, without a failure.
TEST_F(LinuxFilesTest, AHeldFolderRefusesEntriesSwappedSinceListed) {
  for (const char* folder : {"sub", "renewed", "target"}) {
    ASSERT_EQ(::mkdir((temp_ / folder).c_str(), 0755), 0);
  }
  for (const char* file : {"tolink", "topipe", "tofile", "targetfile"}) Touch(temp_ / file);
  ASSERT_EQ(::symlink((temp_ / "targetfile").c_str(), (temp_ / "link").c_str()), 0);
  std::unique_ptr<Folder> folder = fs_.OpenFolder("T:\\");
  std::map<std::string, FolderEntry> listed;
  for (FolderEntry& entry : folder->List()) listed[entry.name] = entry;

  // Each listed entry stays on, moved aside, so that no new one takes its number.
  ASSERT_EQ(::rename((temp_ / "sub").c_str(), (temp_ / "sub.old").c_str()), 0);
  ASSERT_EQ(::symlink((temp_ / "target").c_str(), (temp_ / "sub").c_str()), 0);
  ASSERT_EQ(::rename((temp_ / "renewed").c_str(), (temp_ / "renewed.old").c_str()), 0);
  ASSERT_EQ(::mkdir((temp_ / "renewed").c_str(), 0755), 0);
  ASSERT_EQ(::rename((temp_ / "tolink").c_str(), (temp_ / "tolink.old").c_str()), 0);
  ASSERT_EQ(::symlink((temp_ / "targetfile").c_str(), (temp_ / "tolink").c_str()), 0);
  ASSERT_EQ(::rename((temp_ / "topipe").c_str(), (temp_ / "topipe.old").c_str()), 0);
  ASSERT_EQ(::mkfifo((temp_ / "topipe").c_str(), 0644), 0);
  ASSERT_EQ(::rename((temp_ / "tofile").c_str(), (temp_ / "tofile.old").c_str()), 0);
  Touch(temp_ / "tofile");

  for (const char* name : {"sub", "renewed"}) {
    EXPECT_EQ(CodeOf([&] { folder->OpenChild(listed.at(name)); }), win32::kCantAccessFile) << name;
  }
  for (const char* name : {"tolink", "topipe", "tofile"}) {
    EXPECT_EQ(CodeOf([&] { folder->SetChildAttributes(listed.at(name), attr::kReadOnly); }),
              win32::kCantAccessFile)
        << name;
  }
  EXPECT_EQ(CodeOf([&] { folder->SetChildAttributes(listed.at("link"), attr::kReadOnly); }), 0u);
  EXPECT_EQ(fs_.GetAttributes("T:\\targetfile"), attr::kNormal);
  EXPECT_EQ(fs_.GetAttributes("T:\\tofile"), attr::kNormal);
}

// The log's file in a held folder: appending reaches only a file of one name, and a file the
// caller makes is never one that stood at the name already. A hard link, a link of any kind
// and (for a made file) any entry at the name is refused, and the file it leads to keeps its
// bytes; a plain file of one name is appended to, as a log kept across runs needs.
TEST_F(LinuxFilesTest, AppendingInAHeldFolderReachesNoFileOfAnotherName) {
  const struct {
    const char* name;
    std::function<void(const std::string& at)> plant;
    uint32_t open_code;     // OpenAppend: 0 when it appends
    uint32_t create_code;   // CreateAppend: 0 when it makes the file
    const char* kept = "";  // what an append follows
  } cases[] = {
      {"nothing", [](const std::string&) {}, 0, 0},
      {"a file of one name", [](const std::string& at) { Touch(at, "old;"); }, 0,
       win32::kFileExists, "old;"},
      {"a hard link to a host file",
       [this](const std::string& at) {
         ASSERT_EQ(::link((temp_ / "host").c_str(), at.c_str()), 0);
       },
       win32::kCantAccessFile, win32::kFileExists},
      {"a link to a host file",
       [this](const std::string& at) {
         ASSERT_EQ(::symlink((temp_ / "host").c_str(), at.c_str()), 0);
       },
       win32::kCantAccessFile, win32::kFileExists},
      {"a link that leads nowhere",
       [this](const std::string& at) {
         ASSERT_EQ(::symlink((temp_ / "nowhere").c_str(), at.c_str()), 0);
       },
       win32::kCantAccessFile, win32::kFileExists},
  };
  Touch(temp_ / "host", "host");
  std::unique_ptr<Folder> root = fs_.OpenFolder("T:\\");
  int n = 0;
  for (const auto& c : cases) {
    for (const bool create : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (create ? ", made" : ", opened"));
      const std::string folder_name = "run" + std::to_string(n++);
      std::unique_ptr<Folder> folder = root->MakeSubfolder(folder_name);
      const std::string at = temp_ / (folder_name + "/reset.log");
      c.plant(at);
      const uint32_t got = CodeOf([&] {
        std::unique_ptr<OutputFile> log =
            create ? folder->CreateAppend("reset.log") : folder->OpenAppend("reset.log");
        log->Write("new;");
        log->Close();
      });
      EXPECT_EQ(got, create ? c.create_code : c.open_code);
      if (got == 0) {
        EXPECT_EQ(testing::ReadAll(at), std::string(create ? "" : c.kept) + "new;");
      }
      EXPECT_EQ(testing::ReadAll(temp_ / "host"), "host");
    }
  }
}

// A file read in a held folder gives the identity of the file it read, and the deletion with that identity
// takes only that file: once another file stands at the name, it is refused and both stay. A
// link at the name is never read through, a pipe never waited on.
TEST_F(LinuxFilesTest, AFileReadInAHeldFolderIsTheOnlyOneItsRemovalTakes) {
  testing::WriteAll(temp_ / "order", "the order");
  testing::WriteAll(temp_ / "host", "a host file");
  ASSERT_EQ(::symlink((temp_ / "host").c_str(), (temp_ / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((temp_ / "pipe").c_str(), 0644), 0);
  const std::unique_ptr<Folder> folder = fs_.OpenFolder("T:\\");

  EntryIdentity read;
  EXPECT_EQ(folder->ReadFile("order", 100, &read), "the order");
  struct stat st {};
  ASSERT_EQ(::stat((temp_ / "order").c_str(), &st), 0);
  EXPECT_EQ(read, (EntryIdentity{st.st_dev, st.st_ino}));
  EXPECT_EQ(CodeOf([&] { folder->ReadFile("link", 100, nullptr); }), win32::kCantAccessFile);
  EXPECT_EQ(CodeOf([&] { folder->ReadFile("pipe", 100, nullptr); }), win32::kAccessDenied);

  FolderEntry order;
  order.name = "order";
  order.attributes = attr::kNormal;
  order.identity = read;
  ASSERT_EQ(::rename((temp_ / "order").c_str(), (temp_ / "order.moved").c_str()), 0);
  testing::WriteAll(temp_ / "order", "another file");
  EXPECT_EQ(CodeOf([&] { folder->RemoveChild(order); }), win32::kCantAccessFile);
  EXPECT_EQ(testing::ReadAll(temp_ / "order"), "another file");
  EXPECT_EQ(testing::ReadAll(temp_ / "order.moved"), "the order");

  ASSERT_EQ(::rename((temp_ / "order.moved").c_str(), (temp_ / "order").c_str()), 0);
  folder->RemoveChild(order);
  EXPECT_THAT(testing::Names(temp_.Path()), UnorderedElementsAre("host", "link", "pipe"));
}

// A whole-file write leaves nothing beside its file where the file system makes unnamed files
// (this machine's temporary folders do), also over an entry at the name. What a write killed
// on a file system that does not (ntfs-3g) leaves is removed: a regular file of exactly the
// temporary name pattern, never a link, pipe or folder of such a name, nor another name.
TEST_F(LinuxFilesTest, EvidenceWritesLeaveNothingNamedAndInterruptedOnesAreRemoved) {
  const std::unique_ptr<Folder> folder = fs_.OpenFolder("T:\\");
  ASSERT_EQ(::mkfifo((temp_ / "replaced").c_str(), 0644), 0);
  folder->WriteFile("written", "whole");
  folder->WriteFile("replaced", "whole too");
  EXPECT_THAT(testing::Names(temp_.Path()), UnorderedElementsAre("written", "replaced"));
  EXPECT_EQ(testing::ReadAll(temp_ / "replaced"), "whole too");

  const std::vector<std::string> kept = {
      ".reset-result.json.0123456789ABCDEF.tmp",  // not the writer's digits
      ".reset-result.json.0123456789abcde.tmp",   // one digit short
      "reset-result.json.0123456789abcdef.tmp",   // not hidden
      ".ErasureRecord_x.tmnv.0123456789abcdef.tmp.keep",
  };
  for (const std::string& name : kept) testing::WriteAll(temp_ / name, "other");
  testing::WriteAll(temp_ / kInterruptedWrite, "interrupted");
  testing::WriteAll(temp_ / ".ErasureRecord_x.tmnv.fedcba9876543210.tmp", "interrupted");
  ASSERT_EQ(::symlink((temp_ / "written").c_str(),
                      (temp_ / ".link.0123456789abcdef.tmp").c_str()), 0);
  ASSERT_EQ(::mkfifo((temp_ / ".pipe.0123456789abcdef.tmp").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((temp_ / ".folder.0123456789abcdef.tmp").c_str(), 0755), 0);
  // One that a running write still holds locked is no leftover.
  testing::WriteAll(temp_ / ".reset.log.00112233445566aa.tmp", "being written");
  const int writing = ::open((temp_ / ".reset.log.00112233445566aa.tmp").c_str(), O_RDONLY);
  ASSERT_GE(writing, 0);
  ASSERT_EQ(::flock(writing, LOCK_EX), 0);

  EXPECT_THAT(folder->RemoveInterruptedWrites(),
              UnorderedElementsAre(kInterruptedWrite, ".ErasureRecord_x.tmnv.fedcba9876543210.tmp"));
  std::vector<std::string> expected = kept;
  for (const char* name : {"written", "replaced", ".link.0123456789abcdef.tmp",
                           ".pipe.0123456789abcdef.tmp", ".folder.0123456789abcdef.tmp",
                           ".reset.log.00112233445566aa.tmp"}) {
    expected.push_back(name);
  }
  EXPECT_THAT(testing::Names(temp_.Path()), ::testing::UnorderedElementsAreArray(expected));
  EXPECT_EQ(testing::ReadAll(temp_ / "written"), "whole");
  ::close(writing);
}

// A folder the run makes in a folder it holds is opened and checked before anything is made in
// it. Whatever the name holds by then, or wherever the opened folder has gone, only the folder
// right below the held one is taken: a link is not followed even to a folder beside the new
// one, a mount at the name is refused even when its ".." is the held folder, and a folder no
// longer below the held one is refused even on the same volume.
TEST_F(LinuxFilesTest, AFolderMadeInAHeldOneIsTakenOnlyRightBelowIt) {
  const std::string held = temp_ / "held";
  ASSERT_EQ(::mkdir(held.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((held + "/beside").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((temp_ / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((temp_ / "elsewhere/below").c_str(), 0755), 0);
  const std::string at = held + "/new";

  const struct {
    const char* name;
    std::function<bool()> plant;  // false: the row cannot be set up here (and is left out)
    // A folder checked as if the open at the name had given it (it was moved there since);
    // "": the name is opened.
    const char* opened_instead;
    uint32_t code;
  } cases[] = {
      {"the folder made", [&] { return ::mkdir(at.c_str(), 0755) == 0; }, "", 0},
      {"a link to a folder beside it", [&] { return ::symlink("beside", at.c_str()) == 0; }, "",
       win32::kCantAccessFile},
      {"a link to a folder elsewhere",
       [&] { return ::symlink((temp_ / "elsewhere").c_str(), at.c_str()) == 0; }, "",
       win32::kCantAccessFile},
      {"a file", [&] { return ::close(::creat(at.c_str(), 0644)) == 0; }, "",
       win32::kCantAccessFile},
      {"a folder beside it mounted there",
       [&] {
         return ::mkdir(at.c_str(), 0755) == 0 &&
                ::mount((held + "/beside").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
       },
       "", win32::kCantAccessFile},
      {"the folder moved elsewhere on the volume once opened",
       [&] { return ::mkdir(at.c_str(), 0755) == 0; }, "elsewhere/below", win32::kCantAccessFile},
  };
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.plant()) {
      // Only the bind mount needs root's rights.
      EXPECT_NE(::geteuid(), 0u) << "cannot set up: " << std::strerror(errno);
    } else if (*c.opened_instead != '\0') {
      const int fd = ::open((temp_ / c.opened_instead).c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(CodeOf([&] { linux_impl::CheckMadeFolder(held_fd, fd, "T:\\held\\new"); }), c.code);
      ::close(fd);
    } else {
      EntryIdentity made;
      EXPECT_EQ(
          CodeOf([&] { linux_impl::OpenMadeSubfolderAt(held_fd, "new", "T:\\held\\new", &made); }),
          c.code);
      struct stat st {};
      if (c.code == 0 && ::stat(at.c_str(), &st) == 0) {
        EXPECT_EQ(made.index, st.st_ino);
      }
    }
    ::umount2(at.c_str(), MNT_DETACH);
    if (::rmdir(at.c_str()) != 0) ::unlink(at.c_str());
  }
  ::close(held_fd);
}

}  // namespace
}  // namespace tmnv::platform
