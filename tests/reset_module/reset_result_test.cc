/*
 * Checks ResetResultJson, which writes a ResetResult as JSON with two-space indent, CRLF line
 * ends, camel-case member names in a fixed order, null for unset optional members and escaped
 * strings of ASCII only. Times are built with At from calendar parts and a fraction counted in 100
 * ns ticks, and written in ISO form with a Z. The last test checks the names FormatArg gives the
 * ResetStatus values.
 */
#include "reset_module/reset_result.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"

namespace tmnv {
namespace {

UtcTime At(int year, int month, int day, int hour, int minute, int second, int64_t fraction = 0) {
  return UtcTime::FromParts(year, month, day, hour, minute, second, fraction);
}

// Every member is set, errors with two entries; the expected text fixes the order of members, the
// indent, and the CRLF after each line but the last.
TEST(ResetResultJsonTest, WritesEveryMemberOfAFullResultByteForByte) {
  ResetResult r;
  r.JobId = "A-1042";
  r.StartedUtc = At(2026, 3, 2, 9, 15, 4, 7'312'000);
  r.EndedUtc = At(2026, 3, 2, 10, 41, 57, 844'211);
  r.Status = ResetStatus::CompletedWithErrors;
  r.Volume = "C:\\";
  r.FileSystem = "NTFS";
  r.Method = "Random";
  r.TargetKind = "USB";
  r.RunFolder = "E:\\Evidence\\TMNV-Logs\\Razo's PC_20260302_091504";
  r.OldWindowsRemoved = false;
  r.VolumeSizeBytes = 254721126400;
  r.RecordFile =
      "E:\\Evidence\\TMNV-Logs\\Razo's PC_20260302_091504\\ErasureRecord_20260302_091504_"
      "3f2a9c0e7b1d4e6f8a5b2c1d0e9f8a7b.tmnv";
  r.FreeSpaceBytes = 118054793216;
  r.FileSystemRecordBytes = 41943040;
  r.DeleteNotificationOn = true;
  r.FileLevelTrimBytes = 117949935616;
  r.Errors = {"Windows.old: 3 entries could not be deleted", "TRIM failed for 1 files (error 32)"};

  EXPECT_EQ(
      ResetResultJson(r),
      "{\r\n"
      "  \"jobId\": \"A-1042\",\r\n"
      "  \"startedUtc\": \"2026-03-02T09:15:04.7312Z\",\r\n"
      "  \"endedUtc\": \"2026-03-02T10:41:57.0844211Z\",\r\n"
      "  \"status\": \"CompletedWithErrors\",\r\n"
      "  \"volume\": \"C:\\\\\",\r\n"
      "  \"fileSystem\": \"NTFS\",\r\n"
      "  \"method\": \"Random\",\r\n"
      "  \"targetKind\": \"USB\",\r\n"
      "  \"runFolder\": \"E:\\\\Evidence\\\\TMNV-Logs\\\\Razo\\u0027s PC_20260302_091504\",\r\n"
      "  \"oldWindowsRemoved\": false,\r\n"
      "  \"volumeSizeBytes\": 254721126400,\r\n"
      "  \"recordFile\": \"E:\\\\Evidence\\\\TMNV-Logs\\\\Razo\\u0027s "
      "PC_20260302_091504\\\\ErasureRecord_20260302_091504_3f2a9c0e7b1d4e6f8a5b2c1d0e9f8a7b.tmnv\","
      "\r\n"
      "  \"freeSpaceBytes\": 118054793216,\r\n"
      "  \"fileSystemRecordBytes\": 41943040,\r\n"
      "  \"deleteNotificationOn\": true,\r\n"
      "  \"fileLevelTrimBytes\": 117949935616,\r\n"
      "  \"errors\": [\r\n"
      "    \"Windows.old: 3 entries could not be deleted\",\r\n"
      "    \"TRIM failed for 1 files (error 32)\"\r\n"
      "  ]\r\n"
      "}");
}

// Only the start time is set: text members and optional numbers write null, the two byte counts
// write 0, the status NotStarted and the errors an empty list on one line.
TEST(ResetResultJsonTest, FreshResultWritesNullsZerosAndAnEmptyList) {
  ResetResult r;
  r.StartedUtc = At(2026, 3, 2, 9, 15, 4);
  EXPECT_EQ(ResetResultJson(r),
            "{\r\n"
            "  \"jobId\": null,\r\n"
            "  \"startedUtc\": \"2026-03-02T09:15:04Z\",\r\n"
            "  \"endedUtc\": null,\r\n"
            "  \"status\": \"NotStarted\",\r\n"
            "  \"volume\": null,\r\n"
            "  \"fileSystem\": null,\r\n"
            "  \"method\": null,\r\n"
            "  \"targetKind\": null,\r\n"
            "  \"runFolder\": null,\r\n"
            "  \"oldWindowsRemoved\": null,\r\n"
            "  \"volumeSizeBytes\": null,\r\n"
            "  \"recordFile\": null,\r\n"
            "  \"freeSpaceBytes\": 0,\r\n"
            "  \"fileSystemRecordBytes\": 0,\r\n"
            "  \"deleteNotificationOn\": null,\r\n"
            "  \"fileLevelTrimBytes\": null,\r\n"
            "  \"errors\": []\r\n"
            "}");
}

// Trailing zeros of the fraction are dropped and a fraction of zero drops the dot too: 5'000'000
// ticks gives .5, a single tick gives .0000001.
TEST(ResetResultJsonTest, TimesShowTheirFractionOnlyWhenThereIsOne) {
  struct Case {
    UtcTime time;
    std::string text;
  } const cases[] = {
      {At(2026, 3, 2, 9, 15, 4), "2026-03-02T09:15:04Z"},
      {At(2026, 3, 2, 9, 15, 4, 5'000'000), "2026-03-02T09:15:04.5Z"},
      {At(2026, 3, 2, 9, 15, 4, 1), "2026-03-02T09:15:04.0000001Z"},
      {At(2026, 12, 31, 23, 59, 59, 9'999'999), "2026-12-31T23:59:59.9999999Z"},
      {UtcTime(), "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    ResetResult r;
    r.EndedUtc = c.time;
    const std::string text = ResetResultJson(r);
    // Only the endedUtc line is checked, with its comma and CRLF, so the time is always written
    // quoted.
    EXPECT_NE(text.find("\"endedUtc\": \"" + c.text + "\",\r\n"), std::string::npos) << c.text;
  }
}

TEST(ResetResultJsonTest, EscapesOutsideTextAndStaysAscii) {
  ResetResult r;
  r.RunFolder = "E:\\TMNV-Logs\\M\xC3\xBCller\xF0\x9F\x98\x80";
  r.Errors = {"a \"b\" & <c>\td"};
  const std::string text = ResetResultJson(r);
  EXPECT_NE(text.find("\"runFolder\": \"E:\\\\TMNV-Logs\\\\M\\u00FCller\\uD83D\\uDE00\","),
            std::string::npos);
  EXPECT_NE(text.find("    \"a \\u0022b\\u0022 \\u0026 \\u003Cc\\u003E\\td\"\r\n  ]"),
            std::string::npos);
  // Every byte of the output is below 0x80.
  for (char ch : text) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
}

// FormatArg gives each status its member name exactly as written in the enum.
TEST(ResetStatusTest, NamesAreTheDeclaredMemberNames) {
  EXPECT_EQ(FormatArg(ResetStatus::NotStarted).Text(), "NotStarted");
  EXPECT_EQ(FormatArg(ResetStatus::Completed).Text(), "Completed");
  EXPECT_EQ(FormatArg(ResetStatus::CompletedWithErrors).Text(), "CompletedWithErrors");
  EXPECT_EQ(FormatArg(ResetStatus::NoOrder).Text(), "NoOrder");
  EXPECT_EQ(FormatArg(ResetStatus::VolumeNotAvailable).Text(), "VolumeNotAvailable");
}

}  // namespace
}  // namespace tmnv
