/*
 * Tests for SsdTrim in three parts. EnsureDeleteNotification runs against a fake registry.
 * File-level TRIM runs through RecordingVolumes, which wraps each opened fake file and decodes
 * every 24-byte TRIM input into a path, offset and length before passing it on. TrimFiles is
 * checked for its Result and log lines under scripted answers and failures. Each test builds a
 * FakePlatform that puts its fakes in place for the calls it makes. Log lines are compared without
 * their time stamp, as prefixes where the rest carries exception text.
 */
#include "reset_module/ssd_trim.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/failure.h"
#include "module_log/module_log.h"
#include "support/fake_platform.h"
#include "support/fake_volumes.h"

namespace tmnv::testing {
namespace {

constexpr char kFileSystemKey[] = R"(SYSTEM\CurrentControlSet\Control\FileSystem)";
constexpr char kValue[] = "DisableDeleteNotification";
// 2^30 bytes: the largest range one TRIM input covers, as FilesAreTrimmedInRangesOfOneGiB shows.
constexpr int64_t kGiB = int64_t{1} << 30;

// The text of each line after its time stamp: "LEVEL text".
std::vector<std::string> Texts(const ModuleLog& log) {
  std::vector<std::string> texts;
  // Drops the first 21 characters, the stamp and its separator; a line shorter than that would
  // make substr throw std::out_of_range.
  for (const std::string& line : log.Lines()) texts.push_back(line.substr(21));
  return texts;
}

// --- Delete notification ----------------------------------------------------------------------

TEST(EnsureDeleteNotification, ReadsAndInWinReSwitchesTheSetting) {
  // kRefuseWrite and kRefuseOpen start from the same DWORD 1 as kDword1, then block writing or
  // opening the key.
  enum class Setup { kDword1, kDword0, kString1, kNoValue, kNoKey, kRefuseWrite, kRefuseOpen };
  struct Case {
    Setup setup;
    bool may_change;
    bool expected;
    std::vector<std::string> lines;  // prefixes
    bool written;
  };
  const std::string cannot = "WARN  NTFS delete notification (TRIM) cannot be checked (SecurityException: ";
  // Only a DWORD of 1 counts as TRIM being off. It is rewritten to 0 only when may_change is true;
  // otherwise the function warns and returns false. A string "1", a missing value or a missing key
  // all pass unchanged with no line.
  const Case cases[] = {
      {Setup::kDword1, true, true,
       {"INFO  NTFS delete notification (TRIM) turned on for this WinRE session"}, true},
      {Setup::kDword1, false, false, {"WARN  NTFS delete notification (TRIM) is off"}, false},
      {Setup::kDword0, true, true, {}, false},
      {Setup::kString1, true, true, {}, false},
      {Setup::kNoValue, true, true, {}, false},
      {Setup::kNoKey, true, true, {}, false},
      {Setup::kNoKey, false, true, {}, false},
      {Setup::kRefuseWrite, true, false, {cannot}, false},
      // Outside WinRE the key is only read, so a refused write does not matter.
      {Setup::kRefuseWrite, false, false, {"WARN  NTFS delete notification (TRIM) is off"}, false},
      {Setup::kRefuseOpen, false, false, {cannot}, false},
  };
  for (const Case& c : cases) {
    // Gives each case its own number, e.g. kRefuseWrite (5) with may_change true traces as 11.
    SCOPED_TRACE(static_cast<int>(c.setup) * 2 + c.may_change);
    // A fresh fake per case, so no registry value or recorded write carries over.
    FakePlatform fake;
    switch (c.setup) {
      case Setup::kDword1:
      case Setup::kRefuseWrite:
      case Setup::kRefuseOpen:
        fake.registry.SetDword(kFileSystemKey, kValue, 1);
        break;
      case Setup::kDword0:
        fake.registry.SetDword(kFileSystemKey, kValue, 0);
        break;
      case Setup::kString1:
        fake.registry.SetString(kFileSystemKey, kValue, "1");
        break;
      case Setup::kNoValue:
        fake.registry.AddKey(kFileSystemKey);
        break;
      case Setup::kNoKey:
        break;
    }
    if (c.setup == Setup::kRefuseWrite) fake.registry.RefuseWrite(kFileSystemKey);
    if (c.setup == Setup::kRefuseOpen) fake.registry.RefuseOpen(kFileSystemKey);
    ModuleLog log;

    EXPECT_EQ(SsdTrim::EnsureDeleteNotification(log, c.may_change), c.expected);

    const std::vector<std::string> texts = Texts(log);
    ASSERT_EQ(texts.size(), c.lines.size());
    // rfind(prefix, 0) is 0 only when the text begins with the prefix.
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].rfind(c.lines[i], 0), 0u) << texts[i];
    // When turned on, exactly one write is made and the value now reads 0.
    if (c.written) {
      ASSERT_EQ(fake.registry.Writes().size(), 1u);
      EXPECT_EQ(fake.registry.Dword(kFileSystemKey, kValue), 0u);
    } else {
      EXPECT_TRUE(fake.registry.Writes().empty());
    }
  }
}

// --- File-level TRIM --------------------------------------------------------------------------

// The fake volume, with every TRIM input that reaches a file recorded as (offset, length).
class RecordingVolumes : public FakeVolumes {
 public:
  struct Range {
    std::string path;
    int64_t offset;
    int64_t length;
    friend bool operator==(const Range&, const Range&) = default;
  };

  // 64 GiB holds every file added here; the largest case adds two of 4 GiB.
  RecordingVolumes() : FakeVolumes(Config{.capacity = 64 * kGiB}) {}

  // The wrapper writes into ranges by reference, so a File must not outlive the RecordingVolumes
  // that made it.
  std::unique_ptr<platform::VolumeFile> OpenExclusive(const std::string& path) override {
    return std::make_unique<File>(FakeVolumes::OpenExclusive(path), path, ranges);
  }

  std::vector<Range> ranges;

 private:
  class File : public platform::VolumeFile {
   public:
    File(std::unique_ptr<platform::VolumeFile> inner, std::string path, std::vector<Range>& out)
        : inner_(std::move(inner)), path_(std::move(path)), out_(out) {}
    void Write(std::span<const uint8_t> bytes) override { inner_->Write(bytes); }
    void Seek(int64_t position) override { inner_->Seek(position); }
    int64_t Length() override { return inner_->Length(); }
    void Flush() override { inner_->Flush(); }
    void Close() override { inner_->Close(); }
    uint32_t SetCompressionNone() override { return inner_->SetCompressionNone(); }
    // Bytes 8 to 15 hold the offset and 16 to 23 the length, copied in host byte order. The input
    // still goes on to the inner file, so scripted answers and failures apply as usual.
    uint32_t FileLevelTrim(std::span<const uint8_t> input) override {
      EXPECT_EQ(input.size(), 24u);
      int64_t offset = 0;
      int64_t length = 0;
      std::memcpy(&offset, input.data() + 8, 8);
      std::memcpy(&length, input.data() + 16, 8);
      out_.push_back({path_, offset, length});
      return inner_->FileLevelTrim(input);
    }

   private:
    std::unique_ptr<platform::VolumeFile> inner_;
    std::string path_;
    std::vector<Range>& out_;
  };
};

// volumes_ is declared before fake_, so it is built before fake_ takes its address.
class TrimFilesTest : public ::testing::Test {
 protected:
  TrimFilesTest() : fake_(platform::Platform{.volumes = &volumes_}) {}

  RecordingVolumes volumes_;
  FakePlatform fake_;
  ModuleLog log_;
};

TEST_F(TrimFilesTest, InputIsOneLittleEndianRange) {
  // The offset 0x0102030405060708 lands as 8,7,...,1 in bytes 8 to 15, and the length 0x40000000
  // (one GiB) as 0,0,0,0x40 in bytes 16 to 19.
  const std::array<uint8_t, 24> input = SsdTrim::BuildInput(0x0102030405060708, 0x40000000);
  const std::array<uint8_t, 24> expected = {0, 0, 0, 0, 1, 0, 0, 0,  //
                                            8, 7, 6, 5, 4, 3, 2, 1,  //
                                            0, 0, 0, 0x40, 0, 0, 0, 0};
  EXPECT_EQ(input, expected);
}

// TrimFile returns the file's length. 2.5 GiB goes as ranges at 0, 1 GiB and 2 GiB, the last only
// half a GiB long, and an empty file sends no input at all.
TEST_F(TrimFilesTest, FilesAreTrimmedInRangesOfOneGiB) {
  volumes_.AddFile("C:\\empty", 0);
  volumes_.AddFile("C:\\one", kGiB);
  volumes_.AddFile("C:\\one-and-a-byte", kGiB + 1);
  volumes_.AddFile("C:\\two-and-a-half", 5 * kGiB / 2);

  EXPECT_EQ(SsdTrim::TrimFile("C:\\empty"), 0);
  EXPECT_EQ(SsdTrim::TrimFile("C:\\one"), kGiB);
  EXPECT_EQ(SsdTrim::TrimFile("C:\\one-and-a-byte"), kGiB + 1);
  EXPECT_EQ(SsdTrim::TrimFile("C:\\two-and-a-half"), 5 * kGiB / 2);

  using Range = RecordingVolumes::Range;
  EXPECT_EQ(volumes_.ranges, (std::vector<Range>{
                                 {"C:\\one", 0, kGiB},
                                 {"C:\\one-and-a-byte", 0, kGiB},
                                 {"C:\\one-and-a-byte", kGiB, 1},
                                 {"C:\\two-and-a-half", 0, kGiB},
                                 {"C:\\two-and-a-half", kGiB, kGiB},
                                 {"C:\\two-and-a-half", 2 * kGiB, kGiB / 2},
                             }));
  // Every file was let go again.
  EXPECT_EQ(volumes_.OpenFiles(), 0);
}

TEST_F(TrimFilesTest, OutcomeOfEachKindOfAnswer) {
  using Op = FakeVolumes::Op;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int64_t>> files;  // length -1: not there
    std::function<void(FakeVolumes&)> script;
    // Result's values, as the cases use them: bytes trimmed, whether the storage refused
    // file-level TRIM, files that failed, and a Win32 code from a failure (none when nothing
    // failed).
    SsdTrim::Result expected;
    std::vector<std::string> lines;  // prefixes
    // Counted as calls to OpenExclusive, which shows where the run stopped.
    int opened;                      // files the TRIM tried to open
  };
  // Answers 50, 326 and 1 end the whole run with the flag set. Answers 87 and 31 fail only that
  // file, and the next one is still tried.
  const std::string kUnsupported = "INFO  The storage does not take file-level TRIM (error ";
  // In the 326 case, two 4 GiB files take four inputs each. The ninth input is the third file's
  // first, so three files are opened and 8 GiB counted. In the part-way case the 2 GiB file fails
  // on its second input, and only the other file's 10 bytes count.
  const Case cases[] = {
      {"no files", {}, nullptr, SsdTrim::Result(0, false, 0, std::nullopt), {}, 0},
      {"empty file counts with 0 bytes",
       {{"C:\\a", 0}, {"C:\\b", 10}},
       nullptr,
       SsdTrim::Result(10, false, 0, std::nullopt),
       {},
       2},
      {"50 for the first file stops at once",
       {{"C:\\a", 10}, {"C:\\b", 10}},
       [](FakeVolumes& v) { v.AnswerOn(Op::kFileLevelTrim, 1, 50); },
       SsdTrim::Result(0, true, 0, std::nullopt),
       {kUnsupported + "50); deleting the fill files trims"},
       1},
      {"326 for the third file after two of 4 GiB",
       {{"C:\\a", 4 * kGiB}, {"C:\\b", 4 * kGiB}, {"C:\\c", 10}, {"C:\\d", 10}},
       [](FakeVolumes& v) { v.AnswerOn(Op::kFileLevelTrim, 9, 326); },
       SsdTrim::Result(8 * kGiB, true, 0, std::nullopt),
       {kUnsupported + "326)"},
       3},
      {"a file deleted before its turn",
       {{"C:\\gone", -1}, {"C:\\b", 10}},
       nullptr,
       SsdTrim::Result(10, false, 1, 2),
       {"WARN  TRIM of C:\\gone failed (FileNotFoundException: "},
       2},
      {"87 from the storage, the next file still tried",
       {{"C:\\a", 10}, {"C:\\b", 20}},
       [](FakeVolumes& v) { v.AnswerOn(Op::kFileLevelTrim, 1, 87); },
       SsdTrim::Result(20, false, 1, 87),
       {"WARN  TRIM of C:\\a failed (Win32Exception: "},
       2},
      {"a file in use, then 1 from the storage",
       {{"C:\\a", 10}, {"C:\\b", 10}, {"C:\\c", 10}},
       [](FakeVolumes& v) {
         // An open failing with 32 is a per-file failure; the answer 1 then comes from the second
         // file and stops the run, so the third is never opened.
         v.FailOn(Op::kOpenExclusive, 1, FailureFromWin32(32, "in use"));
         v.AnswerOn(Op::kFileLevelTrim, 1, 1);
       },
       SsdTrim::Result(0, true, 1, 32),
       {"WARN  TRIM of C:\\a failed (IOException: in use, HRESULT 0x80070020)", kUnsupported + "1)"},
       2},
      {"a file that fails part-way counts none of its bytes",
       {{"C:\\a", 2 * kGiB}, {"C:\\b", 10}},
       [](FakeVolumes& v) { v.AnswerOn(Op::kFileLevelTrim, 2, 31); },
       SsdTrim::Result(10, false, 1, 31),
       {"WARN  TRIM of C:\\a failed"},
       2},
      {"an input/output failure whose code is 50 is no 'unsupported' answer",
       {{"C:\\a", 10}, {"C:\\b", 10}},
       [](FakeVolumes& v) { v.FailOn(Op::kOpenExclusive, 1, FailureFromWin32(50, "x")); },
       SsdTrim::Result(10, false, 1, 50),
       {"WARN  TRIM of C:\\a failed"},
       2},
      {"access denied",
       {{"C:\\a", 10}},
       [](FakeVolumes& v) {
         // Access denied is reported with code 5, as the HRESULT 0x80070005 in its line shows.
         v.FailOn(Op::kOpenExclusive, 1, Failure(FailureKind::kAccessDenied, "no"));
       },
       SsdTrim::Result(0, false, 1, 5),
       {"WARN  TRIM of C:\\a failed (UnauthorizedAccessException: no, HRESULT 0x80070005)"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingVolumes volumes;
    FakePlatform fake(platform::Platform{.volumes = &volumes});
    std::vector<std::string> paths;
    for (const auto& [path, length] : c.files) {
      if (length >= 0) volumes.AddFile(path, length);
      paths.push_back(path);
    }
    if (c.script) c.script(volumes);
    ModuleLog log;

    EXPECT_EQ(SsdTrim::TrimFiles(paths, &log), c.expected);

    const std::vector<std::string> texts = Texts(log);
    ASSERT_EQ(texts.size(), c.lines.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i].rfind(c.lines[i], 0), 0u) << texts[i];
    }
    EXPECT_EQ(volumes.Calls(Op::kOpenExclusive), c.opened);
    // Every file opened is closed again, even after a failure or an early stop.
    EXPECT_EQ(volumes.OpenFiles(), 0);

    // Without a log the outcome is the same.
    RecordingVolumes quiet_volumes;
    FakePlatform quiet(platform::Platform{.volumes = &quiet_volumes});
    for (const auto& [path, length] : c.files) {
      if (length >= 0) quiet_volumes.AddFile(path, length);
    }
    if (c.script) c.script(quiet_volumes);
    EXPECT_EQ(SsdTrim::TrimFiles(paths, nullptr), c.expected);
  }
}

// An invalid-operation failure is not one TrimFiles handles per file; it leaves the call as an
// exception.
TEST_F(TrimFilesTest, AFailureOfAnotherKindLeaves) {
  volumes_.AddFile("C:\\a", 10);
  volumes_.FailOn(FakeVolumes::Op::kOpenExclusive, 1,
                  Failure(FailureKind::kInvalidOperation, "unexpected"));
  EXPECT_THROW(SsdTrim::TrimFiles({"C:\\a"}, &log_), Failure);
}

// Equality compares all four values, including the difference between code 32 and no code.
TEST(SsdTrimResult, EqualOnlyWhenAllFourMembersAre) {
  const SsdTrim::Result base(8, false, 1, 32);
  EXPECT_EQ(base, SsdTrim::Result(8, false, 1, 32));
  EXPECT_NE(base, SsdTrim::Result(9, false, 1, 32));
  EXPECT_NE(base, SsdTrim::Result(8, true, 1, 32));
  EXPECT_NE(base, SsdTrim::Result(8, false, 2, 32));
  EXPECT_NE(base, SsdTrim::Result(8, false, 1, std::nullopt));
}

}  // namespace
}  // namespace tmnv::testing
