#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "erasure_engine/cluster_tip_journal.h"
#include "erasure_engine/cluster_tip_wiper.h"
#include "erasure_engine/free_space_wiper.h"
#include "module_log/module_log.h"
#include "platform/platform.h"
#include "platform/tip_streams.h"
#include "support/host_files.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"

namespace tmnv::testing {
namespace {

uint64_t LittleEndianAt(const std::string& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i - 1]);
  return value;
}

// The first bytes of a file.
std::string Head(const std::string& path, size_t bytes, off_t at = 0) {
  std::string out(bytes, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  EXPECT_EQ(::pread(fd, out.data(), bytes, at), static_cast<ssize_t>(bytes)) << path;
  ::close(fd);
  return out;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

void SetTimes(const std::string& path, time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds + 7, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct timespec MtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

platform::FileIdentityInfo IdentityOf(const std::string& file, const std::string& stream = "") {
  const std::unique_ptr<platform::TipStream> open =
      platform::TipStreamIo().OpenExclusive(file, stream);
  platform::FileIdentityInfo identity;
  uint32_t error = 0;
  EXPECT_TRUE(open->QueryIdentity(identity, error)) << error;
  open->Close();
  return identity;
}

platform::FileTimes TimesOf(const std::string& file) {
  const std::unique_ptr<platform::TipStream> open = platform::TipStreamIo().OpenExclusive(file, "");
  platform::FileTimes times;
  uint32_t error = 0;
  EXPECT_TRUE(open->QueryTimes(times, error)) << error;
  open->Close();
  return times;
}

class TipIdentityOnNtfs : public ::testing::Test {
 protected:
  void SetUp() override {
    TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
    volume_ = LoopVolume::Create(
        {.kind = VolumeKind::kNtfs, .size_mib = 32, .drive = 'T', .ntfs_windows_streams = true});
  }

  std::unique_ptr<LoopVolume> volume_;
};

// On NTFS the identity is Windows': the boot sector's serial number and the file reference
// with the record's sequence number; both stay when the disk comes back under another device.
TEST_F(TipIdentityOnNtfs, IsTheFileSystemsOwnAndSurvivesAnotherDevice) {
  WriteFile(volume_->HostPath("a.bin"), std::string(1000, 'a'));
  WriteFile(volume_->HostPath("a.bin:z"), std::string(100, 'z'));
  // A record freed and a new file: the freed record's sequence number has moved on.
  WriteFile(volume_->HostPath("gone.bin"), "x");
  struct stat gone {};
  ASSERT_EQ(::stat(volume_->HostPath("gone.bin").c_str(), &gone), 0);
  ASSERT_EQ(::unlink(volume_->HostPath("gone.bin").c_str()), 0);

  const platform::FileIdentityInfo main = IdentityOf("T:\\a.bin");
  const platform::FileIdentityInfo named = IdentityOf("T:\\a.bin", ":z:$DATA");
  EXPECT_EQ(named.volume_serial_number, main.volume_serial_number);
  EXPECT_EQ(named.file_index, main.file_index);

  const std::string boot = Head(volume_->ImagePath(), 512);
  EXPECT_EQ(main.volume_serial_number, static_cast<uint32_t>(LittleEndianAt(boot, 0x48, 4)));
  struct stat st {};
  ASSERT_EQ(::stat(volume_->HostPath("a.bin").c_str(), &st), 0);
  EXPECT_EQ(main.file_index & 0xFFFFFFFFFFFFu, static_cast<uint64_t>(st.st_ino));
  // The sequence number of the file's record, as the table holds it.
  const std::string record =
      Head(volume_->HostPath("$MFT"), 1024, static_cast<off_t>(st.st_ino) * 1024);
  const uint64_t sequence = LittleEndianAt(record, 0x10, 2);
  EXPECT_GE(sequence, 1u);
  EXPECT_EQ(main.file_index >> 48, sequence);
  const std::string freed =
      Head(volume_->HostPath("$MFT"), 1024, static_cast<off_t>(gone.st_ino) * 1024);
  EXPECT_GE(LittleEndianAt(freed, 0x10, 2), 2u);

  const std::string device = volume_->LoopDevice();
  volume_->MoveToAnotherDevice();
  ASSERT_NE(volume_->LoopDevice(), device);
  const platform::FileIdentityInfo moved = IdentityOf("T:\\a.bin");
  EXPECT_EQ(moved.volume_serial_number, main.volume_serial_number);
  EXPECT_EQ(moved.file_index, main.file_index);
}

// The descriptors this process has open on a file of that name.
int OpenDescriptorsOf(const std::string& name) {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[4096];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string path(target, static_cast<size_t>(n));
      if (path.size() > name.size() &&
          path.compare(path.size() - name.size(), name.size(), name) == 0 &&
          path[path.size() - name.size() - 1] == '/') {
        ++count;
      }
    }
    ::closedir(dir);
  }
  return count;
}

// While a journal is open on the volume its table stays open for the identities, and each is
// read as the table is at that moment: a file made after the table was opened has its record's
// sequence number. The journal's close lets the table go, so that nothing keeps the volume
// busy.
TEST_F(TipIdentityOnNtfs, TableHeldWhileAJournalIsOpenIsReadAsItIsNow) {
  WriteFile(volume_->HostPath("a.bin"), std::string(1000, 'a'));
  const std::unique_ptr<platform::Folder> root = platform::Files().OpenFolder("T:\\");
  std::unique_ptr<platform::StreamFile> journal =
      platform::TipStreamIo().CreateJournalFile(*root, "journal.tmp");
  const platform::FileIdentityInfo a = IdentityOf("T:\\a.bin");
  EXPECT_EQ(OpenDescriptorsOf("$MFT"), 1);

  WriteFile(volume_->HostPath("b.bin"), std::string(1000, 'b'));
  struct stat st {};
  ASSERT_EQ(::stat(volume_->HostPath("b.bin").c_str(), &st), 0);
  const platform::FileIdentityInfo b = IdentityOf("T:\\b.bin");
  const std::string record =
      Head(volume_->HostPath("$MFT"), 1024, static_cast<off_t>(st.st_ino) * 1024);
  EXPECT_EQ(b.file_index & 0xFFFFFFFFFFFFu, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(b.file_index >> 48, LittleEndianAt(record, 0x10, 2));
  EXPECT_GE(b.file_index >> 48, 1u);
  EXPECT_EQ(b.volume_serial_number, a.volume_serial_number);
  EXPECT_EQ(OpenDescriptorsOf("$MFT"), 1);

  journal->Close();
  EXPECT_EQ(OpenDescriptorsOf("$MFT"), 0);
  EXPECT_EQ(IdentityOf("T:\\b.bin").file_index, b.file_index);
  EXPECT_EQ(OpenDescriptorsOf("$MFT"), 0);
}

// The creation time asked after the identity comes from the record read for it; it is the one
// ntfs-3g shows, also right after it was set, for the main stream and a named one alike.
TEST_F(TipIdentityOnNtfs, CreationTimeReadWithTheIdentityIsNtfs3gs) {
  const std::string a = volume_->HostPath("a.bin");
  WriteFile(a, std::string(1000, 'a'));
  WriteFile(a + ":z", std::string(100, 'z'));
  for (const uint64_t ticks : {uint64_t{125000000000000000}, uint64_t{133000000012345678}}) {
    uint8_t bytes[8];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(ticks >> (8 * i));
    ASSERT_EQ(::lsetxattr(a.c_str(), "system.ntfs_crtime", bytes, sizeof bytes, 0), 0);
    for (const std::string stream : {"", ":z:$DATA"}) {
      const std::unique_ptr<platform::TipStream> open =
          platform::TipStreamIo().OpenExclusive("T:\\a.bin", stream);
      platform::FileIdentityInfo identity;
      platform::FileTimes times;
      uint32_t error = 0;
      ASSERT_TRUE(open->QueryIdentity(identity, error)) << error;
      ASSERT_TRUE(open->QueryTimes(times, error)) << error;
      open->Close();
      EXPECT_EQ(times.creation, static_cast<int64_t>(ticks)) << stream;
      EXPECT_EQ(TimesOf("T:\\a.bin").creation, static_cast<int64_t>(ticks)) << stream;
    }
  }
}

// Elsewhere the serial number is the file system's UUID folded to 32 bits: ext4's s_uuid, its
// four little-endian words XORed.
TEST(TipIdentityOnExt4, SerialIsTheFoldedUuid) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 32, .drive = 'T'});
  WriteFile(volume->HostPath("a.bin"), "a");
  const platform::FileIdentityInfo identity = IdentityOf("T:\\a.bin");
  const std::string uuid = Head(volume->ImagePath(), 16, 1024 + 0x68);
  uint32_t folded = 0;
  for (size_t i = 0; i < 16; i += 4) folded ^= static_cast<uint32_t>(LittleEndianAt(uuid, i, 4));
  EXPECT_EQ(identity.volume_serial_number, folded);
  struct stat st {};
  ASSERT_EQ(::stat(volume->HostPath("a.bin").c_str(), &st), 0);
  EXPECT_EQ(identity.file_index, static_cast<uint64_t>(st.st_ino));
}

// What an interrupted run left, found again after the disk came back under another device: a
// stream still lengthened and a stream at its length with a new modification time. The next
// run's tip phase gives both their length and times back and deletes the journals.
TEST_F(TipIdentityOnNtfs, AnInterruptedRunIsRepairedAfterTheDiskMoved) {
  const std::string a = volume_->HostPath("a.bin");
  const std::string b = volume_->HostPath("b.txt");
  const std::string a_content(1000, 'a');
  const std::string ads_content(1500, 's');
  WriteFile(a, a_content);
  WriteFile(b, "b");
  WriteFile(b + ":z", ads_content);
  SetTimes(a, 1100000000, 765432100);
  SetTimes(b, 1200000000, 123456700);
  const struct timespec a_mtime = MtimeOf(a);
  const struct timespec b_mtime = MtimeOf(b);

  auto line = [](const std::string& path, const platform::FileIdentityInfo& identity,
                 int64_t length, const platform::FileTimes& times) {
    return ClusterTipJournal::FormatLine(
        {identity.volume_serial_number, identity.file_index, length, 4096, path, times});
  };
  WriteFile(volume_->HostPath(".tmnv_tips_00000000000000000000000000000001.tmp"),
            line("T:\\a.bin", IdentityOf("T:\\a.bin"), 1000, TimesOf("T:\\a.bin")));
  WriteFile(
      volume_->HostPath(".tmnv_tips_00000000000000000000000000000002.tmp"),
      line("T:\\b.txt:z:$DATA", IdentityOf("T:\\b.txt", ":z:$DATA"), 1500, TimesOf("T:\\b.txt")));
  // The damage: a.bin lengthened to its cluster's end with pattern bytes, b.txt touched.
  {
    std::ofstream(a, std::ios::binary | std::ios::app) << std::string(3096, '\x5A');
    ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), nullptr, 0), 0);
  }
  ASSERT_EQ(ReadAll(a).size(), 4096u);

  volume_->MoveToAnotherDevice();
  ModuleLog log;
  Internals::SetLog(&log);
  FreeSpaceWipeOptions options;
  options.OverwriteClusterTips = true;
  options.OverwriteFreeSpace = false;
  FreeSpaceWiper engine;
  std::vector<std::string> errors;
  const bool wiped = engine.WipeFreeSpace(Eal::RegionProperty::Describe("T:\\"), EraseMethod::Zeros,
                                          &options, [&](const EraseProgressData& e) {
                                            if (e.IsError) errors.push_back(e.ItemName);
                                            return true;
                                          });
  Internals::SetLog(nullptr);
  EXPECT_TRUE(wiped);
  EXPECT_THAT(errors, ::testing::IsEmpty());

  const struct timespec a_after = MtimeOf(a);
  const struct timespec b_after = MtimeOf(b);
  EXPECT_EQ(a_after.tv_sec, a_mtime.tv_sec);
  EXPECT_EQ(a_after.tv_nsec, a_mtime.tv_nsec);
  EXPECT_EQ(b_after.tv_sec, b_mtime.tv_sec);
  EXPECT_EQ(b_after.tv_nsec, b_mtime.tv_nsec);
  EXPECT_EQ(ReadAll(a), a_content);
  EXPECT_EQ(ReadAll(b + ":z"), ads_content);
  if (DIR* dir = ::opendir(volume_->MountPoint().c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      EXPECT_EQ(std::string(entry->d_name).find(".tmnv_"), std::string::npos) << entry->d_name;
    }
    ::closedir(dir);
  }
  bool warned = false;
  for (const std::string& text : log.Lines()) {
    warned = warned || text.find(
                           "WARN  Cluster tips on T:\\: 2 streams restored from an "
                           "interrupted run (2 journals found)") != std::string::npos;
  }
  EXPECT_TRUE(warned);
}


// A journal in the program's own form naming `recorded`: a stream of `identity` cut to 5 bytes
// from the one cluster (`cluster` bytes) it has while a pass runs.
void PlantJournal(const std::string& host_path, const std::string& recorded,
                  const platform::FileIdentityInfo& identity, int64_t cluster) {
  WriteFile(host_path, ClusterTipJournal::FormatLine({identity.volume_serial_number,
                                                      identity.file_index, 5, cluster, recorded,
                                                      {0, 0, 0}}));
}

// The repair of the journals in `root`; the log's lines.
std::vector<std::string> Repair(const std::string& root) {
  ModuleLog log;
  Internals::SetLog(&log);
  ClusterTipWiper wiper;
  EXPECT_TRUE(wiper.RepairInterruptedWipes(root, [](const EraseProgressData&) { return true; }));
  Internals::SetLog(nullptr);
  return log.Lines();
}

bool HasLine(const std::vector<std::string>& lines, const std::string& level,
             const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(level) != std::string::npos && line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string JournalName(int n) {
  return ".tmnv_tips_0000000000000000000000000000000" + std::to_string(n) + ".tmp";
}

// A line is acted on only for a stream below the root on the volume: a Linux path, a path
// that climbs out of the root with "..", a link in the root to a folder of another file system
// and another file system mounted in a folder of the root each lead off the volume. Each
// victim stays as it is, and a WARN line names it.
TEST_F(TipIdentityOnNtfs, LinesThatLeadOffTheVolumeAreLeftAlone) {
  TempFolder elsewhere;
  TempFolder mounted;
  const std::string victim(4096, 'v');
  WriteFile(elsewhere / "victim.txt", victim);
  WriteFile(elsewhere / "linked.txt", victim);
  WriteFile(mounted / "victim.txt", victim);
  const std::string above = volume_->MountPoint() + "/../victim_above.txt";
  WriteFile(above, victim);
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), volume_->HostPath("link").c_str()), 0);
  ASSERT_EQ(::mkdir(volume_->HostPath("mnt").c_str(), 0755), 0);
  ASSERT_EQ(::mount(mounted.Path().c_str(), volume_->HostPath("mnt").c_str(), nullptr, MS_BIND,
                    nullptr),
            0);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume_->HostPath("mnt")};

  struct Case {
    std::string recorded;
    std::string host;
  };
  const Case cases[] = {
      {elsewhere / "victim.txt", elsewhere / "victim.txt"},
      {"T:\\..\\victim_above.txt", above},
      {"T:\\link\\linked.txt", elsewhere / "linked.txt"},
      {"T:\\mnt\\victim.txt", mounted / "victim.txt"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    PlantJournal(volume_->HostPath(JournalName(static_cast<int>(i))), cases[i].recorded,
                 IdentityOf(cases[i].host), volume_->ClusterSize());
  }

  const std::vector<std::string> lines = Repair("T:\\");

  for (const Case& c : cases) {
    EXPECT_TRUE(ReadAll(c.host) == victim) << c.recorded;
    EXPECT_TRUE(HasLine(lines, "WARN", "Cluster tips: " + c.recorded + ", named by the journal "))
        << c.recorded;
  }
  ::unlink(above.c_str());
}

// Only a journal this program can have written is acted on: a regular file of the root, owned
// by the program's user and writable by nobody else. One owned by another user, one others
// may write and a link named like a journal stay as they are, each named in a WARN line; the
// program's own is acted on. ntfs-3g as the README mounts it keeps no owners, so a volume that
// does is used.
TEST(TipJournalOnExt4, OnlyAJournalThisProgramCanHaveWrittenIsActedOn) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 32, .drive = 'T'});
  struct Case {
    const char* why;  // "" for the program's own journal
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"", [](const std::string&) {}},
      {"it belongs to user 1000",
       [](const std::string& journal) { ASSERT_EQ(::chown(journal.c_str(), 1000, 0), 0); }},
      {"others may write it (mode 0646)",
       [](const std::string& journal) { ASSERT_EQ(::chmod(journal.c_str(), 0646), 0); }},
      {"it is a link",
       [](const std::string& journal) {
         ASSERT_EQ(::rename(journal.c_str(), (journal + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((journal + ".real").c_str(), journal.c_str()), 0);
       }},
  };
  const int64_t cluster = volume->ClusterSize();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = "v" + std::to_string(i) + ".bin";
    WriteFile(volume->HostPath(file), std::string(static_cast<size_t>(cluster), 'v'));
    const std::string journal = volume->HostPath(JournalName(static_cast<int>(i)));
    PlantJournal(journal, "T:\\" + file, IdentityOf("T:\\" + file), cluster);
    ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);
    cases[i].make(journal);
  }

  const std::vector<std::string> lines = Repair("T:\\");

  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string why = cases[i].why;
    const std::string journal = "T:\\" + JournalName(static_cast<int>(i));
    SCOPED_TRACE(why);
    const bool own = why.empty();
    EXPECT_EQ(ReadAll(volume->HostPath("v" + std::to_string(i) + ".bin")).size(),
              own ? 5u : static_cast<size_t>(cluster));
    struct stat st {};
    EXPECT_EQ(::lstat(volume->HostPath(JournalName(static_cast<int>(i))).c_str(), &st) == 0, !own);
    if (!own) {
      EXPECT_TRUE(HasLine(lines, "WARN",
                          "Cluster tips: " + journal + " is no journal this program wrote (" + why +
                              "); left as it is"));
    }
  }
  EXPECT_TRUE(HasLine(lines, "WARN",
                      "Cluster tips: T:\\v0.bin cut back from " + std::to_string(cluster) +
                          " to 5 bytes"));
}

// A journal another process holds (a run still at work) is passed over, and acted on by the
// first repair after it was let go.
TEST(TipJournalOnExt4, AHeldJournalIsPassedOverUntilLetGo) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kExt4, .size_mib = 32, .drive = 'T'});
  const int64_t cluster = volume->ClusterSize();
  WriteFile(volume->HostPath("v.bin"), std::string(static_cast<size_t>(cluster), 'v'));
  const std::string journal = volume->HostPath(JournalName(1));
  PlantJournal(journal, "T:\\v.bin", IdentityOf("T:\\v.bin"), cluster);
  const int holder = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  const std::vector<std::string> held = Repair("T:\\");
  EXPECT_TRUE(HasLine(held, "DEBUG", "is held by a run still at work; passed over"));
  EXPECT_EQ(ReadAll(volume->HostPath("v.bin")).size(), static_cast<size_t>(cluster));
  EXPECT_EQ(::access(journal.c_str(), F_OK), 0);

  ::close(holder);
  Repair("T:\\");
  EXPECT_EQ(ReadAll(volume->HostPath("v.bin")).size(), 5u);
  EXPECT_NE(::access(journal.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tmnv::testing
