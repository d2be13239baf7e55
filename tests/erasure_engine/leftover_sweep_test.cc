#include "erasure_engine/leftover_sweep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "module_log/module_log.h"
#include "platform/files.h"
#include "support/fake_platform.h"
#include "support/fake_volumes.h"

namespace tmnv::testing {
namespace {

// Lower-case hex strings of 32 digits, the only form the matchers accept; upper-case digits or a
// digit more or less are rejected below.
const std::string kGuid1 = "0123456789abcdef0123456789abcdef";
const std::string kGuid2 = "fedcba9876543210fedcba9876543210";
// Fill file: .tmnv_, two such strings joined by an underscore, then .tmp, all case-sensitive.
const std::string kFill = ".tmnv_" + kGuid1 + "_" + kGuid2 + ".tmp";
const std::string kRecordFolder = ".tmnv_fsrecords_" + kGuid1;
// Record file: .tmnv_mft_, one hex string, an underscore, a decimal number, then .tmp.
const std::string kRecordFile = ".tmnv_mft_" + kGuid2 + "_17.tmp";

// The number in a record file name may be 0, or up to 9223372036854775807 with no leading zero,
// sign or extra digit; for the .TNV form the cases accept eight upper-case hex digits or nine such
// as 100000000, and reject 0100000000, lower case and seven digits.
TEST(LeftoverSweepNames, OnlyTheExactFormsMatch) {
  struct Case {
    std::string name;
    bool fill;
    bool record_folder;
    bool record_file;
  };
  const Case cases[] = {
      {kFill, true, false, false},
      {".tmnv_short.tmp", false, false, false},
      {".tmnv_" + kGuid1 + "_" + kGuid2 + ".TMP", false, false, false},
      {".TMNV_" + kGuid1 + "_" + kGuid2 + ".tmp", false, false, false},
      // Upper-case digits, one digit short, one too many, a hyphen in place of the separator.
      {".tmnv_0123456789ABCDEF0123456789abcdef_" + kGuid2 + ".tmp", false, false, false},
      {".tmnv_" + kGuid1.substr(1) + "_" + kGuid2 + ".tmp", false, false, false},
      {".tmnv_" + kGuid1 + "0_" + kGuid2 + ".tmp", false, false, false},
      {".tmnv_" + kGuid1 + "-" + kGuid2 + ".tmp", false, false, false},
      {".tmnv_" + kGuid1 + "_" + kGuid2 + ".tmp.bak", false, false, false},
      {"x.tmnv_" + kGuid1 + "_" + kGuid2 + ".tmp", false, false, false},
      // The cluster-tip journal is no fill file.
      {".tmnv_tips_" + kGuid1 + ".tmp", false, false, false},
      {kRecordFolder, false, true, false},
      {".tmnv_fsrecords_" + kGuid1.substr(1), false, false, false},
      {".tmnv_fsrecords_" + kGuid1 + ".tmp", false, false, false},
      {".tmnv_fsrecords_0123456789ABCDEF0123456789abcdef", false, false, false},
      {kRecordFile, false, false, true},
      {".tmnv_mft_" + kGuid2 + "_0.tmp", false, false, true},
      {".tmnv_mft_" + kGuid2 + "_9223372036854775807.tmp", false, false, true},
      {".tmnv_mft_" + kGuid2 + "_017.tmp", false, false, false},
      {".tmnv_mft_" + kGuid2 + "_.tmp", false, false, false},
      {".tmnv_mft_" + kGuid2 + "_-1.tmp", false, false, false},
      {".tmnv_mft_" + kGuid2 + "_12345678901234567890.tmp", false, false, false},
      {".tmnv_mft_" + kGuid2 + "17.tmp", false, false, false},
      {"00000000.TNV", false, false, true},
      {"0000ABCD.TNV", false, false, true},
      {"100000000.TNV", false, false, true},
      {"0100000000.TNV", false, false, false},
      {"0000abcd.TNV", false, false, false},
      {"0000ABC.TNV", false, false, false},
      {"0000ABCD.tnv", false, false, false},
      {"desktop.ini", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LeftoverSweep::IsFillFileName(c.name), c.fill);
    EXPECT_EQ(LeftoverSweep::IsRecordFolderName(c.name), c.record_folder);
    EXPECT_EQ(LeftoverSweep::IsRecordFileName(c.name), c.record_file);
  }
}

class LeftoverSweepTest : public ::testing::Test {
 protected:
  // SetLog routes the sweep's process-wide log into log_; the destructor clears it so no later
  // test writes into a destroyed log.
  LeftoverSweepTest() {
    Internals::SetLog(&log_);
    files().AddRoot("C:\\");
  }
  ~LeftoverSweepTest() override { Internals::SetLog(nullptr); }

  FakeFileSystem& files() { return fake_.files; }

  // The lines of the log as "LEVEL text", without the time stamps.
  std::vector<std::string> Lines() const {
    std::vector<std::string> texts;
    // Cuts a fixed 21 characters from every line, so each text begins with a six-character level:
    // "WARN " padded with one space, "ERROR " as it is.
    for (const std::string& line : log_.Lines()) texts.push_back(line.substr(21));
    return texts;
  }

  // Nothing in it is held by another run.
  FakeVolumes volumes_{FakeVolumes::Config{}};
  // The platform sees only the fake volumes, built from default settings.
  FakePlatform fake_{platform::Platform{.volumes = &volumes_}};
  ModuleLog log_;
};

// Two fill files, a record folder holding both record-file forms and an empty record folder all
// go; Removed() is 4, fill files plus record folders, while the record files inside are counted
// apart in the log line.
TEST_F(LeftoverSweepTest, RemovesFillFilesAndRecordFoldersWithTheirFiles) {
  const std::string second_fill = ".tmnv_" + kGuid2 + "_" + kGuid1 + ".tmp";
  files().AddFile("C:\\" + kFill, "fill");
  files().AddFile("C:\\" + second_fill, "fill");
  files().AddFile("C:\\" + kRecordFolder + "\\" + kRecordFile, "record");
  files().AddFile("C:\\" + kRecordFolder + "\\0000002A.TNV", "record");
  // Cut off right after it was made: still empty.
  files().AddDirectory("C:\\.tmnv_fsrecords_" + kGuid2);

  const LeftoverSweep::Outcome outcome = LeftoverSweep::Sweep("C:\\");

  EXPECT_EQ(outcome.fill_files, 2);
  EXPECT_EQ(outcome.record_folders, 2);
  EXPECT_EQ(outcome.record_files, 2);
  EXPECT_EQ(outcome.not_removed, 0);
  EXPECT_EQ(outcome.Removed(), 4);
  EXPECT_EQ(files().AllPaths(), std::vector<std::string>{"C:\\"});
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "WARN  C:\\: 4 entries left by an interrupted run removed (2 fill files, "
                         "2 record folders with 2 files)"});
}

// Only exact names directly under the root are removed: near misses, the tip journal, a record
// file loose in the root, copies below Users, a folder named as a fill file and a file named as a
// record folder all stay, and nothing is logged.
TEST_F(LeftoverSweepTest, TouchesNothingElse) {
  const std::string second_fill = ".tmnv_" + kGuid2 + "_" + kGuid1 + ".tmp";
  const std::vector<std::string> kept = {
      "C:\\.tmnv_short.tmp",
      "C:\\.tmnv_tips_" + kGuid1 + ".tmp",
      "C:\\" + kRecordFolder + ".txt",
      "C:\\0000002A.TNV",
      "C:\\" + kRecordFile,
      // The same names below the root.
      "C:\\Users\\" + kFill,
      "C:\\Users\\" + kRecordFolder + "\\" + kRecordFile,
      // A folder named like a fill file, and a file named like a record folder: the engine
      // makes neither.
      "C:\\" + second_fill + "\\inside.txt",
      "C:\\" + kRecordFolder,
  };
  for (const std::string& path : kept) files().AddFile(path, "keep");
  const std::vector<std::string> before = files().AllPaths();

  const LeftoverSweep::Outcome outcome = LeftoverSweep::Sweep("C:\\");

  EXPECT_EQ(outcome.Removed(), 0);
  EXPECT_EQ(outcome.not_removed, 0);
  EXPECT_EQ(files().AllPaths(), before);
  EXPECT_TRUE(Lines().empty());
}

// A record folder holding any entry it could not have made is left entirely, its own record file
// included, with one WARN naming that entry; a sub-folder counts as foreign even under a record
// file's name.
TEST_F(LeftoverSweepTest, ARecordFolderWithAnythingElseInItStaysWhole) {
  struct Case {
    std::string what;
    bool folder;
  };
  const Case cases[] = {
      {"notes.txt", false},
      {".tmnv_short.tmp", false},
      {kFill, false},
      {"sub", true},
      // A real folder, even one named like a record file.
      {"00000001.TNV", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "C:\\" + kRecordFolder;
    files().AddFile(folder + "\\" + kRecordFile, "record");
    if (c.folder) {
      files().AddDirectory(folder + "\\" + c.what);
    } else {
      files().AddFile(folder + "\\" + c.what, "keep");
    }
    const std::vector<std::string> before = files().AllPaths();

    const LeftoverSweep::Outcome outcome = LeftoverSweep::Sweep("C:\\");

    EXPECT_EQ(outcome.Removed(), 0);
    EXPECT_EQ(outcome.record_files, 0);
    EXPECT_EQ(files().AllPaths(), before);
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back(),
              "WARN  " + folder + " is left as it is: it holds " + c.what + ", which no run made");
    // The next case starts from an empty root.
    if (c.folder) {
      files().RemoveDirectory(folder + "\\" + c.what);
    } else {
      files().DeleteFile(folder + "\\" + c.what);
    }
    files().DeleteFile(folder + "\\" + kRecordFile);
    // Removing the folder too lets the next case build it afresh.
    files().RemoveDirectory(folder);
  }
}

// Links and files marked as reparse points are deleted as entries when their names match; their
// targets keep their content, and a link inside a record folder does not make the folder foreign.
TEST_F(LeftoverSweepTest, LinksAreRemovedThemselvesAndNeverFollowed) {
  files().AddFile("C:\\Data\\photo.jpg", "keep");
  files().AddFile("C:\\Other\\" + kRecordFile, "keep");
  files().AddLink("C:\\" + kFill, "C:\\Data");
  files().AddLink("C:\\" + kRecordFolder, "C:\\Other");
  // A link to a file, named like a fill file, and one inside a record folder.
  const std::string second_fill = ".tmnv_" + kGuid2 + "_" + kGuid1 + ".tmp";
  files().AddFile("C:\\" + second_fill, "", platform::attr::kReparsePoint);
  const std::string second_folder = "C:\\.tmnv_fsrecords_" + kGuid2;
  files().AddFile(second_folder + "\\" + kRecordFile, "", platform::attr::kReparsePoint);
  files().AddLink(second_folder + "\\00000001.TNV", "C:\\Data");

  const LeftoverSweep::Outcome outcome = LeftoverSweep::Sweep("C:\\");

  EXPECT_EQ(outcome.fill_files, 2);
  EXPECT_EQ(outcome.record_folders, 2);
  EXPECT_EQ(outcome.record_files, 2);
  EXPECT_FALSE(files().Exists("C:\\" + kFill));
  EXPECT_FALSE(files().Exists("C:\\" + second_fill));
  EXPECT_FALSE(files().Exists("C:\\" + kRecordFolder));
  EXPECT_FALSE(files().Exists(second_folder));
  EXPECT_EQ(files().Content("C:\\Data\\photo.jpg"), "keep");
  EXPECT_EQ(files().Content("C:\\Other\\" + kRecordFile), "keep");
}

TEST_F(LeftoverSweepTest, WhatCannotBeDeletedIsCountedAndNamed) {
  const std::string second_fill = ".tmnv_" + kGuid2 + "_" + kGuid1 + ".tmp";
  files().AddFile("C:\\" + kFill, "fill");
  files().AddFile("C:\\" + second_fill, "fill");
  files().AddFile("C:\\" + kRecordFolder + "\\" + kRecordFile, "record");
  files().AddFile("C:\\" + kRecordFolder + "\\00000000.TNV", "record");
  // Deleting the first fill file fails with 5 and one record file with 32; the ERROR lines show
  // them as UnauthorizedAccessException and IOException.
  files().FailOn(FsOp::kDeleteFile, "C:\\" + kFill, 5);
  files().FailOn(FsOp::kDeleteFile, "C:\\" + kRecordFolder + "\\" + kRecordFile, 32);

  const LeftoverSweep::Outcome outcome = LeftoverSweep::Sweep("C:\\");

  EXPECT_EQ(outcome.fill_files, 1);
  EXPECT_EQ(outcome.record_folders, 0);
  EXPECT_EQ(outcome.record_files, 1);
  // The fill file, the record file and the folder that keeps it.
  EXPECT_EQ(outcome.not_removed, 3);
  EXPECT_TRUE(files().Exists("C:\\" + kFill));
  EXPECT_FALSE(files().Exists("C:\\" + second_fill));
  EXPECT_TRUE(files().Exists("C:\\" + kRecordFolder + "\\" + kRecordFile));
  EXPECT_FALSE(files().Exists("C:\\" + kRecordFolder + "\\00000000.TNV"));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("ERROR Left by an interrupted run and not deleted: C:\\" +
                                   kFill + " (UnauthorizedAccessException: "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("ERROR Left by an interrupted run and not deleted: C:\\" +
                                   kRecordFolder + "\\" + kRecordFile + " (IOException: "))
      << lines[1];
  // Removed() is 1, one fill file and no record folder; the folder that kept its failed file
  // counts in not_removed rather than as removed.
  EXPECT_EQ(lines[2],
            "WARN  C:\\: 1 entries left by an interrupted run removed (1 fill files, 0 record "
            "folders with 1 files)");
}

// When the root cannot be listed nothing is touched or counted, and the sweep gives one WARN
// rather than an ERROR.
TEST_F(LeftoverSweepTest, ARootThatCannotBeListedIsOnlyWarnedAbout) {
  files().AddFile("C:\\" + kFill, "fill");
  files().FailOn(FsOp::kListDirectory, "C:\\", 5);

  const LeftoverSweep::Outcome outcome = LeftoverSweep::Sweep("C:\\");

  EXPECT_EQ(outcome.Removed(), 0);
  EXPECT_EQ(outcome.not_removed, 0);
  EXPECT_TRUE(files().Exists("C:\\" + kFill));
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_TRUE(Lines()[0].starts_with(
      "WARN  C:\\: no look for what an interrupted run left (UnauthorizedAccessException: "))
      << Lines()[0];
}

}  // namespace
}  // namespace tmnv::testing
