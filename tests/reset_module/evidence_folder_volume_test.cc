// The evidence folder given as a Linux path on a volume mounted on its own, as a user mounts a
// stick at /media/usb: the walk to it starts at that volume's mount point, so the run folder is
// made on the stick; a link on the way below the mount point is still refused. Needs root.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/failure.h"
#include "platform/folders.h"
#include "reset_module/reset_target.h"
#include "support/loop_volume.h"
#include "support/temp_folder.h"

namespace tmnv {
namespace {

namespace fs = std::filesystem;
using testing::LoopVolume;
using testing::VolumeKind;

TEST(EvidenceFolderOnAMountedVolume, ALinuxPathReachesTheFolderOnTheVolume) {
  TMNV_REQUIRE_LOOP_VOLUME(VolumeKind::kExt4);
  const std::unique_ptr<LoopVolume> stick = LoopVolume::Create({.kind = VolumeKind::kExt4});
  const testing::TempFolder elsewhere;
  fs::create_directory(stick->HostPath("Evidence"));
  fs::create_directory_symlink(elsewhere.Path(), stick->HostPath("Linked"));

  const std::unique_ptr<platform::Folder> evidence =
      HoldEvidenceFolder(stick->HostPath("Evidence"));
  evidence->MakeSubfolder("TMNV-Logs");
  EXPECT_TRUE(fs::is_directory(stick->HostPath("Evidence/TMNV-Logs")));

  EXPECT_THROW(HoldEvidenceFolder(stick->HostPath("Linked") + "/Evidence"), Failure);
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
}

}  // namespace
}  // namespace tmnv
