/*
 * Checks that failures of the Linux file and volume layer carry a hint about TMNV_DRIVES when the
 * drive map is to blame, and keep their plain message when it is not. Each parameterized case sets
 * TMNV_DRIVES for the test's scope, with "{folder}" filled in by a fresh temporary folder. It then
 * either reads the order file or asks for the file system name of C:\, and compares the thrown
 * Failure's message with the expected text. A second test maps C: to a real folder and checks
 * paths whose failures must stay unhinted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/failure.h"
#include "platform/files.h"
#include "platform/linux/linux_parts.h"
#include "platform/volumes.h"
#include "support/temp_folder.h"

namespace tmnv::platform {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// The commonest ways to set the program up wrong, each with the message an operator reads in
// the log: it names TMNV_DRIVES and what to fix there.
struct MistakeCase {
  // Used as the suffix of the instantiated test's name, so it must hold only letters, digits and
  // underscores.
  const char* name;
  // TMNV_DRIVES, "{folder}" standing for an existing plain folder; none: not set.
  std::optional<std::string> drives;
  // Reading the order at C:\Order\reset-job.json, or examining the volume C:\.
  bool examine_volume;
  // The failure's message, "{folder}" as above.
  std::string message;
};

// Replaces each "{folder}" in text, searching again from the front after every replacement; 8 is
// the length of "{folder}". For example, "C={folder}/win" with "/tmp/x" gives "C=/tmp/x/win".
std::string Filled(std::string text, const std::string& folder) {
  for (size_t at; (at = text.find("{folder}")) != std::string::npos;) {
    text.replace(at, 8, folder);
  }
  return text;
}

class SetupMistake : public ::testing::TestWithParam<MistakeCase> {};

TEST_P(SetupMistake, MessageSaysWhatToFix) {
  const MistakeCase& c = GetParam();
  // A new existing, plain folder for each case: the PlainFolderForTheVolume case depends on it not
  // being a mount point.
  const TempFolder folder;
  // A case without drives passes nullopt on to ScopedEnv, which is how the Unset case leaves the
  // variable not set.
  const std::optional<std::string> drives =
      c.drives ? std::optional<std::string>(Filled(*c.drives, folder.Path())) : std::nullopt;
  const ScopedEnv env("TMNV_DRIVES", drives);
  // Wrapping both lambdas in std::function gives the two branches of the conditional one type.
  const std::function<void()> call =
      c.examine_volume
          ? std::function<void()>([] { linux_impl::LinuxVolumes()->FileSystemName("C:\\"); })
          : std::function<void()>([] {
              linux_impl::LinuxFileSystem()->ReadAllBytes("C:\\Order\\reset-job.json", 1 << 20);
            });
  try {
    call();
    // Reached only if the call returns; every case expects it to throw a Failure.
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    // The whole message is compared, so the hint's wording and punctuation must match exactly,
    // with "{folder}" filled in the same way as in the setting.
    EXPECT_EQ(failure.Message(), Filled(c.message, folder.Path()));
  }
}

// The last argument names each instance after its case, as in
// Cases/SetupMistake.MessageSaysWhatToFix/Unset.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupMistake,
    ::testing::Values(
        MistakeCase{"Unset", std::nullopt, false,
                    "The system cannot find the drive specified. (C:\\Order\\reset-job.json) "
                    "TMNV_DRIVES is not set: it names the folder each drive letter stands for, "
                    "as in TMNV_DRIVES='C=/mnt/win;E=/media/usb'."},
        MistakeCase{"OtherDrivesOnly", "D={folder};e=/media/usb", false,
                    "The system cannot find the drive specified. (C:\\Order\\reset-job.json) "
                    "TMNV_DRIVES maps no folder to C: (it maps D:, e:)."},
        MistakeCase{"ColonForEquals", "C:{folder}", false,
                    "The system cannot find the drive specified. (C:\\Order\\reset-job.json) "
                    "TMNV_DRIVES maps no folder to C: (it maps no drive); 'C:{folder}' is not of "
                    "its form, a drive letter, '=' and an absolute folder (C=/mnt/win)."},
        MistakeCase{"Malformed", "garbage; E=media", false,
                    "The system cannot find the drive specified. (C:\\Order\\reset-job.json) "
                    "TMNV_DRIVES maps no folder to C: (it maps no drive); 'garbage', 'E=media' "
                    "are not of its form, a drive letter, '=' and an absolute folder "
                    "(C=/mnt/win)."},
        // The first drive takes the rest of the text as its folder.
        MistakeCase{"CommaForSemicolon", "C={folder}/win,E=/media/usb", false,
                    "The system cannot find the path specified. (open, "
                    "C:\\Order\\reset-job.json) TMNV_DRIVES maps C: to {folder}/win,E=/media/usb, "
                    "which does not exist; its entries are separated by ';', not ','."},
        MistakeCase{"CommaForSemicolonOtherDrive", "E=/media/usb,C={folder}", false,
                    "The system cannot find the drive specified. (C:\\Order\\reset-job.json) "
                    "TMNV_DRIVES maps no folder to C: (it maps E:); its entries are separated "
                    "by ';', not ','."},
        MistakeCase{"FolderMissing", "C={folder}/win", false,
                    "The system cannot find the path specified. (open, "
                    "C:\\Order\\reset-job.json) TMNV_DRIVES maps C: to {folder}/win, which does "
                    "not exist."},
        MistakeCase{"PlainFolderForTheVolume", "C={folder}", true,
                    "The device is not ready. (volume information, C:\\) TMNV_DRIVES maps C: to "
                    "{folder}, which is not a mount point: mount the volume on that folder, or "
                    "map C: to the folder it is mounted on."},
        MistakeCase{"MissingFolderForTheVolume", "C={folder}/win", true,
                    "The device is not ready. (volume information, C:\\) TMNV_DRIVES maps C: to "
                    "{folder}/win, which does not exist."}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that is simply not there on a well-mapped drive, or a path that names no drive at
// all, is no mistake of the map: its message stays as it was.
TEST(SetupMistakeMessages, NoHintWhereTheMapIsNotToBlame) {
  const TempFolder folder;
  // C: maps to an existing folder, so each failure below comes from the path and not from the map.
  const ScopedEnv env("TMNV_DRIVES", "C=" + folder.Path());
  // The cases are a missing subfolder on C:, a missing file at its root, a path with no drive, and
  // a drive letter with no backslash after it; none of them gets a TMNV_DRIVES hint.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Order\\reset-job.json",
       "The system cannot find the path specified. (open, C:\\Order\\reset-job.json)"},
      {"C:\\reset-job.json",
       "The system cannot find the file specified. (open, C:\\reset-job.json)"},
      {"Order\\reset-job.json",
       "The system cannot find the drive specified. (Order\\reset-job.json)"},
      {"C:reset-job.json", "The system cannot find the drive specified. (C:reset-job.json)"},
  };
  for (const auto& [path, message] : cases) {
    try {
      linux_impl::LinuxFileSystem()->ReadAllBytes(path, 1 << 20);
      // The path is streamed into the message so the failing case can be told apart in the loop.
      ADD_FAILURE() << "no failure for " << path;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.Message(), message);
    }
  }
}

}  // namespace
}  // namespace tmnv::platform
