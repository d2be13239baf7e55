#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/failure.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "platform/tip_streams.h"
#include "support/loop_volume.h"

namespace tmnv::testing {
namespace {

// How a file on ntfs-3g is named: its long name, its short name ("" none) and where a second
// link is ("" none, "same" the same folder, "other" another folder).
struct LinkCase {
  const char* name;
  const char* file;
  const char* short_name;
  const char* second_link;
  uint32_t links;
};

class LinksOnNtfs3g : public ::testing::TestWithParam<LinkCase> {};

// A short name kept beside the long one is not a link; a long name that is itself the short
// name is one name; a real second link counts, whatever names the file has.
TEST_P(LinksOnNtfs3g, CountWithoutTheShortName) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const LinkCase& c = GetParam();
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = 16});
  ASSERT_EQ(::mkdir(volume->HostPath("d").c_str(), 0755), 0);
  const std::string path = volume->HostPath(std::string("d/") + c.file);
  std::ofstream(path) << "content";
  if (*c.short_name != '\0') {
    ASSERT_EQ(::setxattr(path.c_str(), "system.ntfs_dos_name", c.short_name,
                         std::strlen(c.short_name), 0),
              0);
  }
  if (std::string(c.second_link) == "same") {
    ASSERT_EQ(::link(path.c_str(), volume->HostPath("d/second.txt").c_str()), 0);
  } else if (std::string(c.second_link) == "other") {
    ASSERT_EQ(::link(path.c_str(), volume->HostPath("second.txt").c_str()), 0);
  }
  platform::TipStreams& streams = *platform::Native().tip_streams;
  uint32_t links = 0;
  ASSERT_TRUE(streams.TryGetLinkCount(path, links));
  EXPECT_EQ(links, c.links);
  // So does the count read with the attributes.
  std::optional<uint32_t> with_attributes;
  platform::Native().files->GetAttributesAndLinks(path, with_attributes);
  EXPECT_EQ(with_attributes, c.links);
  // The open stream reports the same count.
  auto stream = streams.OpenExclusive(path, "");
  platform::StreamStandardInfo info;
  uint32_t error = 0;
  ASSERT_TRUE(stream->QueryStandardInfo(info, error));
  EXPECT_EQ(info.number_of_links, c.links);
  stream->Close();
  // A held folder's append open refuses a file of further names by the same count.
  std::unique_ptr<platform::Folder> folder =
      platform::Native().files->OpenFolder(volume->HostPath("d"));
  uint32_t refused = 0;
  try {
    folder->OpenAppend(c.file)->Close();
  } catch (const Failure& failure) {
    refused = failure.Win32Code();
  }
  EXPECT_EQ(refused, c.links == 1 ? 0u : win32::kCantAccessFile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinksOnNtfs3g,
    ::testing::Values(
        LinkCase{"LongName", "LongFileName-Document.txt", "", "", 1},
        LinkCase{"ShortName", "LongFileName-Document.txt", "LONGFI~1.TXT", "", 1},
        LinkCase{"LongNameIsShort", "abc.txt", "ABC.TXT", "", 1},
        // ntfs-3g does not tell the short name of a file with several links,
        // so the count holds it there (Windows says 2): more than one link
        // either way.
        LinkCase{"ShortNameAndLinkBeside", "LongFileName-Document.txt", "LONGFI~1.TXT", "same", 3},
        LinkCase{"ShortNameAndLinkElsewhere", "LongFileName-Document.txt", "LONGFI~1.TXT", "other",
                 3},
        LinkCase{"LongNameIsShortAndLinkElsewhere", "abc.txt", "ABC.TXT", "other", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Without streams_interface=windows the named streams show as "user." attributes: the volume
// says why they cannot be opened, and the stream list of a file that has any fails with 50
// after its main stream; a file without named streams lists its main stream only. With the
// option nothing is said.
TEST(NamedStreamsOnNtfs3g, HiddenByTheMountFailTheirFile) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = 16});
  const std::string with = volume->HostPath("with.txt");
  const std::string without = volume->HostPath("without.txt");
  std::ofstream(with) << "content";
  std::ofstream(without) << "content";
  std::ofstream(with + ":Zone.Identifier") << "[ZoneTransfer]";
  platform::TipStreams& streams = *platform::Native().tip_streams;
  EXPECT_EQ(streams.NamedStreamsUnreachable(volume->MountPoint()), "");

  volume->Unmount();
  volume->SetNtfsWindowsStreams(false);
  volume->Mount();
  EXPECT_NE(streams.NamedStreamsUnreachable(volume->MountPoint()).find("streams_interface=windows"),
            std::string::npos);
  std::string name;
  uint32_t error = 0;
  auto search = streams.FindStreams(with);
  ASSERT_TRUE(search->Next(name, error));
  EXPECT_EQ(name, "::$DATA");
  EXPECT_FALSE(search->Next(name, error));
  EXPECT_EQ(error, 50u);
  search = streams.FindStreams(without);
  ASSERT_TRUE(search->Next(name, error));
  EXPECT_FALSE(search->Next(name, error));
  EXPECT_EQ(error, 38u);
}

// A stream another process holds a lease on (a run wiping it) is in use: the open answers 32,
// as a share mode would on Windows; once the holder lets go, the stream opens.
TEST(LeasedStreamOnNtfs3g, IsInUse) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kNtfs);
  const auto volume = LoopVolume::Create({.kind = VolumeKind::kNtfs, .size_mib = 16});
  const std::string file = volume->HostPath("a.bin");
  std::ofstream(file) << std::string(1000, 'a');
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::fcntl(holder, F_SETLEASE, F_RDLCK), 0) << std::strerror(errno);
  try {
    platform::Native().tip_streams->OpenExclusive(file, "");
    ADD_FAILURE() << "opened under another holder's lease";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.Win32Code(), 32u) << failure.Message();
  }
  ::close(holder);
  EXPECT_NE(platform::Native().tip_streams->OpenExclusive(file, ""), nullptr);
}

}  // namespace
}  // namespace tmnv::testing
