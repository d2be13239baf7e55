#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "engine_fixture.h"
#include "erasure_engine/free_space_reserve.h"

namespace tmnv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using PhaseResult = FreeSpaceWiper::PhaseResult;

class FreeClusterFillTest : public EngineTest {
 protected:
  // A volume of `capacity` bytes of which `used` are held by a file.
  void UseVolumeWith(int64_t capacity, int64_t used = 0, bool keep_content = false) {
    FakeVolumes::Config config;
    config.capacity = capacity;
    config.keep_content = keep_content;
    UseVolume(config);
    if (used > 0) Volume().AddFile("C:\\data.bin", used);
  }

  PhaseResult Fill(const FillMethodList& passes, bool keep_free = false) {
    return Fill(Region(), passes, keep_free);
  }
  PhaseResult Fill(const Eal::RegionProperty& region, const FillMethodList& passes,
                   bool keep_free = false) {
    return wiper_.WipeFreeClusters(region, passes, Recorder(), keep_free);
  }

  static FillMethodList Zeros() {
    return EraseMethodFactory::CreateFillMethods(EraseMethod::Zeros, std::nullopt);
  }

  std::vector<int32_t> Percents() const {
    std::vector<int32_t> out;
    for (const auto& e : EventsOf(Step::Progress, Phase::FreeSpace)) out.push_back(e.Percent);
    return out;
  }

  // Every write as its size, negative when the volume refused it.
  std::vector<int64_t> Writes() const {
    std::vector<int64_t> out;
    for (const auto& r : Volume().LogOf(Op::kWrite)) out.push_back(r.ok ? r.size : -r.size);
    return out;
  }

  // Remembers what LastPassFilled saw: the paths and, for each, whether it was on the volume,
  // closed, and its length.
  void WatchLastPass() {
    wiper_.LastPassFilled = [this](const std::vector<std::string>& files) {
      ++last_pass_calls_;
      handed_ = files;
      open_when_handed_ = Volume().OpenFiles();
      for (const auto& f : files) handed_lengths_.push_back(Volume().FileLength(f));
    };
  }

  FreeSpaceWiper wiper_;
  int last_pass_calls_ = 0;
  std::vector<std::string> handed_;
  std::vector<int64_t> handed_lengths_;
  int open_when_handed_ = -1;
};

TEST_F(FreeClusterFillTest, FillsTheFreeSpaceInFilesOfAtMostOneHundredMiB) {
  UseVolumeWith(300 * kMiB, 50 * kMiB);
  WatchLastPass();
  ASSERT_EQ(Fill(Zeros()), PhaseResult::Done);

  EXPECT_THAT(Percents(), ElementsAre(40, 80, 100));
  EXPECT_EQ(last_pass_calls_, 1);
  EXPECT_THAT(handed_lengths_, ElementsAre(100 * kMiB, 100 * kMiB, 50 * kMiB));
  EXPECT_EQ(open_when_handed_, 0);
  for (const auto& path : handed_) {
    EXPECT_THAT(path, ::testing::MatchesRegex(R"(C:\\\.tmnv_[0-9a-f]{32}_[0-9a-f]{32}\.tmp)"));
  }
  EXPECT_THAT(LinesAt("INFO"), ElementsAre("Volume C:\\ is full after 262144000 bytes in pass 1"));
  const auto finish = EventsOf(Step::Finished, Phase::FreeSpace);
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0].BytesWritten, 262144000);
  EXPECT_EQ(finish[0].Pass, 1);
  EXPECT_EQ(finish[0].PassCount, 1);
  EXPECT_EQ(wiper_.FreeSpaceBytes, 262144000);
  // Every file is flushed once and has compression switched off.
  EXPECT_EQ(Volume().Calls(Op::kFlush), 3);
  EXPECT_EQ(Volume().Calls(Op::kSetCompressionNone), 3);
  EXPECT_EQ(LeftoverFillFiles(), 0);
}

TEST_F(FreeClusterFillTest, WritesShrinkAtTheEndOfTheVolume) {
  // 40 KiB after the first MiB: each refused write is tried again with half the size, never
  // below one cluster.
  UseVolumeWith(kMiB + 40 * 1024);
  ASSERT_EQ(Fill(Zeros()), PhaseResult::Done);
  const std::vector<int64_t> writes = Writes();
  ASSERT_EQ(writes.size(), 16u + 7u);
  EXPECT_THAT(std::vector<int64_t>(writes.begin() + 16, writes.end()),
              ElementsAre(-65536, 32768, -32768, -16384, 8192, -8192, -4096));
  EXPECT_EQ(Volume().Calls(Op::kSeek), 4);  // back to the end of the accepted bytes
  EXPECT_EQ(wiper_.FreeSpaceBytes, kMiB + 40 * 1024);
}

TEST_F(FreeClusterFillTest, ClusterSizeSetsTheSmallestWrite) {
  {
    // 128 KiB clusters: the first refused write already is no larger than a cluster.
    FakeVolumes::Config config;
    config.capacity = 256 * 1024;
    config.cluster_size = 128 * 1024;
    UseVolume(config);
    ASSERT_EQ(Fill(Zeros()), PhaseResult::Done);
    EXPECT_THAT(Writes(), ElementsAre(65536, 65536, 65536, 65536, -65536));
  }
  {
    // A volume that reports 256-byte clusters: the phase never goes below 512.
    UseVolumeWith(kMiB);
    Volume().SetGeometry({.sectors_per_cluster = 1, .bytes_per_sector = 256});
    EXPECT_EQ(wiper_.GetClusterSize("C:\\"), 256);
    ASSERT_EQ(Fill(Zeros()), PhaseResult::Done);
    EXPECT_EQ(Writes().back(), -512);
  }
}

TEST_F(FreeClusterFillTest, ClusterSizeWhenTheVolumeDoesNotTell) {
  UseVolumeWith(kMiB);
  const struct {
    platform::DiskGeometry geometry;
    uint32_t refusal;
    int32_t size;
  } cases[] = {
      {{.sectors_per_cluster = 8, .bytes_per_sector = 512}, 0, 4096},
      {{.sectors_per_cluster = 1, .bytes_per_sector = 65536}, 0, 65536},
      {{.sectors_per_cluster = 8, .bytes_per_sector = 512}, 21, 4096},
      {{.sectors_per_cluster = 0, .bytes_per_sector = 512}, 0, 4096},
      {{.sectors_per_cluster = 65536, .bytes_per_sector = 65536}, 0, 4096},
  };
  for (const auto& c : cases) {
    UseVolumeWith(kMiB);
    Volume().SetGeometry(c.geometry);
    if (c.refusal != 0) Volume().AnswerOn(Op::kGetDiskFreeSpace, 0, c.refusal);
    EXPECT_EQ(wiper_.GetClusterSize("C:\\sub\\file"), c.size);
  }
  EXPECT_EQ(wiper_.GetClusterSize("relative\\path"), 4096);
}

TEST_F(FreeClusterFillTest, PatternRunsOnWithRefusedAttemptsSkipped) {
  UseVolumeWith(kMiB + 40 * 1024, 0, /*keep_content=*/true);
  std::string content;
  wiper_.LastPassFilled = [&](const std::vector<std::string>& files) {
    ASSERT_EQ(files.size(), 1u);
    content = Volume().FileContent(files[0]);
  };
  FillMethodList passes;
  passes.push_back(std::make_unique<FillUserPattern>(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(Fill(passes), PhaseResult::Done);

  // Rebuild what must be on the volume from the writes: every attempt moves the pattern on,
  // only accepted ones land.
  std::string expected;
  int64_t position = 0;
  for (int64_t write : Writes()) {
    const int64_t size = write < 0 ? -write : write;
    for (int64_t i = 0; i < size && write > 0; ++i) {
      expected.push_back(static_cast<char>(1 + (position + i) % 3));
    }
    position += size;
  }
  ASSERT_EQ(content.size(), expected.size());
  EXPECT_TRUE(content == expected);
}

TEST_F(FreeClusterFillTest, LargestPassCountsOnceAlsoWhenCancelled) {
  // Three passes that find 10, 11 and 9 MiB free: the phase counts 11 MiB, once.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    UseVolumeWith(12 * kMiB, 2 * kMiB);
    events_.clear();
    FreeSpaceWiper wiper;
    int full_passes = 0;
    answer = [&](const EraseProgressData& e) {
      if (e.ProcessStep != Step::Progress || e.Percent != 100) return true;
      ++full_passes;
      Volume().DeleteFile("C:\\data.bin");
      Volume().AddFile("C:\\data.bin", full_passes == 1 ? kMiB : 3 * kMiB);
      return !(cancel && full_passes == 2);
    };
    const auto passes = EraseMethodFactory::CreateFillMethods(EraseMethod::Nsa3, std::nullopt);
    const PhaseResult result = wiper.WipeFreeClusters(Region(), passes, Recorder(), false);
    EXPECT_EQ(result, cancel ? PhaseResult::Cancelled : PhaseResult::Done);
    EXPECT_EQ(wiper.FreeSpaceBytes, 11 * kMiB);
    if (!cancel) {
      EXPECT_EQ(EventsOf(Step::Finished, Phase::FreeSpace)[0].BytesWritten, 11 * kMiB);
    }
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }
}

// After the volume answers "full", its own count of free clusters tells whether the pass
// reached them: a few clusters pass, more fail the phase and say how much was left and why.
TEST_F(FreeClusterFillTest, FreeSpaceTheVolumeStillCountsWhenFullFailsThePhase) {
  const struct {
    const char* name;
    int64_t kept_bytes;
    const char* kept_for;
    bool query_fails;
    PhaseResult result;
    const char* error;  // the error event's sequence entry and the ERROR line's end
    const char* text;
  } cases[] = {
      {"nothing left", 0, "", false, PhaseResult::Done, nullptr, nullptr},
      {"sixteen clusters", 16 * 4096, "", false, PhaseResult::Done, nullptr, nullptr},
      {"kept for an owner", 3 * kMiB, "kept for user 1000 and group 1000", false,
       PhaseResult::Failed, "Progress/FreeSpace:E5",
       "On the volume C:\\ 3145728 bytes of free space are kept for user 1000 and group 1000 "
       "and were not overwritten."},
      {"left for no known reason", 17 * 4096, "", false, PhaseResult::Failed,
       "Progress/FreeSpace:E112",
       "On the volume C:\\ 69632 bytes of free space were still free when the volume answered "
       "\"full\" and were not overwritten."},
      {"not measured", 0, "", true, PhaseResult::Failed, "Progress/FreeSpace:E21",
       "FakeVolumes, gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumes::Config config;
    config.capacity = 150 * kMiB;
    config.kept_bytes = c.kept_bytes;
    config.kept_for = c.kept_for;
    UseVolume(config);
    if (c.query_fails) {
      Volume().FailOn(Op::kGetDiskFreeSpaceEx, 0,
                      FailureFromWin32(win32::kNotReady, "FakeVolumes, gone"));
    }
    events_.clear();
    wiper_.FreeSpaceBytes = 0;
    EXPECT_EQ(Fill(Zeros()), c.result);
    EXPECT_EQ(LeftoverFillFiles(), 0);
    if (c.result == PhaseResult::Done) {
      EXPECT_THAT(LinesAt("ERROR"), IsEmpty());
      continue;
    }
    EXPECT_THAT(Sequence(), ElementsAre("Started/FreeSpace", "Progress/FreeSpace", c.error));
    EXPECT_THAT(LinesAt("ERROR"),
                ElementsAre(AllOf(HasSubstr("Volume C:\\: free space that the fill did not reach"),
                                  HasSubstr(c.text))));
    EXPECT_EQ(wiper_.FreeSpaceBytes, 150 * kMiB);
  }
}

// A pass that cannot reach all of the free space does not keep the later passes of the method
// from running over what they can reach; each such pass is named in its ERROR line and, among
// several passes, in its error event (the item of the result's error text). The phase fails,
// with the largest pass counted once, and no pass hands its files on as filling the volume.
TEST_F(FreeClusterFillTest, EveryPassRunsWhenAPassLeavesFreeSpaceUnreached) {
  const struct {
    const char* name;
    EraseMethod method;
    std::vector<std::string> items;
  } cases[] = {
      {"one pass", EraseMethod::Zeros, {"C:\\"}},
      {"three passes", EraseMethod::Nsa3,
       {"C:\\ pass 1 of 3", "C:\\ pass 2 of 3", "C:\\ pass 3 of 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumes::Config config;
    config.capacity = 150 * kMiB;
    config.kept_bytes = 3 * kMiB;
    config.kept_for = "kept for user 1000 and group 1000";
    UseVolume(config);
    events_.clear();
    FreeSpaceWiper wiper;
    int handed = 0;
    wiper.LastPassFilled = [&](const std::vector<std::string>&) { ++handed; };
    const auto passes = EraseMethodFactory::CreateFillMethods(c.method, std::nullopt);
    EXPECT_EQ(wiper.WipeFreeClusters(Region(), passes, Recorder(), false), PhaseResult::Failed);

    std::vector<std::string> items;
    for (const auto& e : EventsOf(Step::Progress, Phase::FreeSpace)) {
      if (e.IsError) items.push_back(e.ItemName);
    }
    EXPECT_EQ(items, c.items);
    std::vector<std::string> errors;
    for (size_t p = 1; p <= passes.size(); ++p) {
      errors.push_back("Volume C:\\: free space that the fill did not reach in pass " +
                       std::to_string(p));
    }
    std::vector<std::string> lines = LinesAt("ERROR");
    for (std::string& line : lines) line = line.substr(0, line.find(" ("));
    EXPECT_EQ(lines, errors);
    EXPECT_EQ(wiper.FreeSpaceBytes, 150 * kMiB);
    EXPECT_EQ(handed, 0);
    EXPECT_THAT(EventsOf(Step::Finished, Phase::FreeSpace), IsEmpty());
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }
}

// Free space kept for another owner is out of the fill's reach whatever it gives back: the
// pass gives nothing back (no fill file goes before the pass is over) and fails with the
// owner's reason.
TEST_F(FreeClusterFillTest, FreeSpaceKeptForAnotherOwnerIsNotGivenBack) {
  FakeVolumes::Config config;
  config.capacity = 150 * kMiB;
  config.passed_over_bytes = 2 * kMiB;
  config.kept_bytes = kMiB;
  config.kept_for = "kept for user 1000 and group 1000";
  UseVolume(config);
  FreeSpaceWiper wiper;
  EXPECT_EQ(wiper.WipeFreeClusters(Region(), Zeros(), Recorder(), false), PhaseResult::Failed);
  const auto& log = Volume().Log();
  const auto last_write = std::find_if(log.rbegin(), log.rend(),
                                       [](const auto& r) { return r.op == Op::kWrite; });
  const auto first_delete = std::find_if(log.begin(), log.end(),
                                         [](const auto& r) { return r.op == Op::kDeleteFile; });
  ASSERT_NE(first_delete, log.end());
  EXPECT_LT(log.rend() - last_write - 1, first_delete - log.begin());
  EXPECT_EQ(Volume().Calls(Op::kDeleteFile), Volume().Calls(Op::kCreateFillFile));
  EXPECT_EQ(Sequence().back(), "Progress/FreeSpace:E5");
}

// A volume that answers "full" while it still counts free clusters it has passed over (ntfs-3g
// on an aged volume) hands them out once the pass gives clusters back: its first fill file, also
// when it has only one. Every pass does so, and the given-back file is neither handed on for
// TRIM nor left behind. On a nearly full volume the passed-over clusters lie alone between live
// files, and a refill in 64 KiB writes meets the same "full" again: the next refill goes cluster
// by cluster, while everything before it is written in 64 KiB writes.
TEST_F(FreeClusterFillTest, AnEarlyFullIsFilledPastByGivingClustersBack) {
  const struct {
    const char* name;
    EraseMethod method;
    int64_t capacity;
    int64_t passed_over;
    std::vector<int64_t> handed;  // lengths of the last pass's files, largest first
    bool single_clusters = false;
  } cases[] = {
      {"several files", EraseMethod::Zeros, 250 * kMiB, 3 * kMiB,
       {100 * kMiB, 100 * kMiB, 47 * kMiB, 3 * kMiB}},
      {"one file", EraseMethod::Zeros, 50 * kMiB, kMiB, {50 * kMiB}},
      {"every pass", EraseMethod::Nsa3, 150 * kMiB, 2 * kMiB, {100 * kMiB, 48 * kMiB, 2 * kMiB}},
      {"nearly full, one file", EraseMethod::Zeros, 16 * kMiB, 512 * 1024, {16 * kMiB}, true},
      {"nearly full, every pass", EraseMethod::Nsa3, 16 * kMiB, 512 * 1024, {16 * kMiB}, true},
      {"nearly full, several files", EraseMethod::Zeros, 150 * kMiB, 2 * kMiB,
       {100 * kMiB, 50 * kMiB, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumes::Config config;
    config.capacity = c.capacity;
    config.passed_over_bytes = c.passed_over;
    config.passed_over_in_single_clusters = c.single_clusters;
    UseVolume(config);
    events_.clear();
    FreeSpaceWiper wiper;
    std::vector<std::string> handed;
    std::vector<int64_t> lengths;
    int64_t free_when_handed = -1;
    wiper.LastPassFilled = [&](const std::vector<std::string>& files) {
      handed = files;
      for (const auto& f : files) lengths.push_back(Volume().FileLength(f));
      free_when_handed = Volume().FreeBytes();
    };
    const auto passes = EraseMethodFactory::CreateFillMethods(c.method, std::nullopt);
    ASSERT_EQ(wiper.WipeFreeClusters(Region(), passes, Recorder(), false), PhaseResult::Done);

    EXPECT_EQ(free_when_handed, 0);
    std::sort(lengths.begin(), lengths.end(), std::greater<>());
    EXPECT_EQ(lengths, c.handed);
    EXPECT_EQ(wiper.FreeSpaceBytes, c.capacity);
    // One line per pass with what going on gained; the pass ends full with the whole volume.
    std::vector<std::string> infos;
    for (size_t p = 1; p <= passes.size(); ++p) {
      if (c.single_clusters) {
        infos.push_back("Volume C:\\: the fill went on after a fill file was given back and "
                        "gained nothing in pass " +
                        std::to_string(p));
      }
      infos.push_back("Volume C:\\: the fill went on after a fill file was given back and gained " +
                      std::to_string(c.passed_over) + " bytes in pass " + std::to_string(p));
      infos.push_back("Volume C:\\ is full after " + std::to_string(c.capacity) +
                      " bytes in pass " + std::to_string(p));
    }
    EXPECT_THAT(LinesAt("INFO"), ElementsAreArray(infos));
    EXPECT_THAT(LinesAt("ERROR"), IsEmpty());
    // Each file is deleted once: a given-back one when it is given back, never again, and it is
    // not handed on.
    std::map<std::string, int> deletions;
    for (const auto& r : Volume().LogOf(Op::kDeleteFile)) ++deletions[r.path];
    for (const auto& [path, n] : deletions) EXPECT_EQ(n, 1) << path;
    EXPECT_EQ(deletions.size(), static_cast<size_t>(Volume().Calls(Op::kCreateFillFile)));
    EXPECT_EQ(handed.size(), c.handed.size());
    // Writes of 64 KiB up to the second give-back of a pass, of one cluster after it (a first
    // refill that gained nothing). A give-back deletes its file at once; the end of a pass asks
    // whether each file is there.
    int give_backs = 0;
    Op previous = Op::kWrite;
    for (const auto& r : Volume().Log()) {
      if (r.op == Op::kDeleteFile) give_backs = previous == Op::kFileExists ? 0 : give_backs + 1;
      previous = r.op;
      if (r.op != Op::kWrite || !r.ok) continue;
      EXPECT_EQ(r.size, give_backs >= 2 ? 4096 : 65536);
    }
    // The percentage of a pass never goes back while clusters are given back and filled again.
    int32_t last = 0;
    int32_t pass = 1;
    for (const auto& e : EventsOf(Step::Progress, Phase::FreeSpace)) {
      if (e.Pass != pass) last = 0;
      pass = e.Pass;
      EXPECT_GE(e.Percent, last);
      last = e.Percent;
    }
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }
}

// Where giving back cannot be done, the pass ends at "full" as before and the free space it did
// not reach fails the phase with the volume's own "full" code; a stop while filling on still
// removes every fill file.
TEST_F(FreeClusterFillTest, GivingBackThatCannotBeDoneEndsThePass) {
  const struct {
    const char* name;
    int64_t capacity;
    std::function<void(FakeVolumes&)> setup;
    std::function<bool(const EraseProgressData&)> answer;
    PhaseResult result;
  } cases[] = {
      {"deletion refused", 150 * kMiB,
       [](FakeVolumes& v) {
         v.FailOn(Op::kDeleteFile, 1, FailureFromWin32(win32::kAccessDenied, "denied"));
       },
       nullptr, PhaseResult::Failed},
      {"deletion of the only file refused", 50 * kMiB,
       [](FakeVolumes& v) {
         v.FailOn(Op::kDeleteFile, 1, FailureFromWin32(win32::kAccessDenied, "denied"));
       },
       nullptr, PhaseResult::Failed},
      {"stopped while filling on", 250 * kMiB, nullptr,
       [n = 0](const EraseProgressData& e) mutable {
         return e.ProcessStep != Step::Progress || ++n < 4;
       },
       PhaseResult::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumes::Config config;
    config.capacity = c.capacity;
    config.passed_over_bytes = 2 * kMiB;
    UseVolume(config);
    if (c.setup) c.setup(Volume());
    events_.clear();
    answer = c.answer;
    FreeSpaceWiper wiper;
    EXPECT_EQ(wiper.WipeFreeClusters(Region(), Zeros(), Recorder(), false), c.result);
    EXPECT_EQ(LeftoverFillFiles(), 0);
    if (c.result != PhaseResult::Failed) {
      EXPECT_EQ(Volume().Calls(Op::kDeleteFile), Volume().Calls(Op::kCreateFillFile));
      continue;
    }
    EXPECT_EQ(Sequence().back(), "Progress/FreeSpace:E112");
    EXPECT_THAT(LinesAt("ERROR"),
                ElementsAre(AllOf(HasSubstr("free space that the fill did not reach"),
                                  HasSubstr("2097152 bytes of free space were still free"))));
  }
}

// The fill files lie in the volume's root, where others may write: by the time the pass gives
// its only fill file back, another file may stand at its name (the fill file moved away, a link
// to a live file put there). The run never opens that name to change the file's length; it
// only removes the name, and the file found there keeps every byte.
TEST_F(FreeClusterFillTest, AFileSwappedInAtAFillFilesNameIsNeverCut) {
  FakeVolumes::Config config;
  config.capacity = 50 * kMiB;
  config.passed_over_bytes = kMiB;
  UseVolume(config);
  std::string swapped;
  int64_t live_length = 0;
  std::vector<int64_t> lengths_seen;
  Volume().before = [&](Op op, const std::string& path) {
    if (op == Op::kClose && swapped.empty()) {
      // The fill file is done: a file of someone else takes its name, as long as it was.
      swapped = path;
      live_length = Volume().FileLength(path);
      Volume().AddFile(path, live_length);
    }
    if (path == swapped && (op == Op::kDeleteFile || op == Op::kFileExists)) {
      lengths_seen.push_back(Volume().FileLength(path));
    }
  };
  EXPECT_EQ(Fill(Zeros()), PhaseResult::Done);
  ASSERT_FALSE(swapped.empty());
  EXPECT_EQ(Volume().Calls(Op::kOpenExclusive), 0);
  ASSERT_THAT(lengths_seen, ::testing::Not(IsEmpty()));
  for (const int64_t length : lengths_seen) EXPECT_EQ(length, live_length);
}

// Giving back is bounded: a volume that answers "full" again after each give-back while it
// still counts free space (here space freed by someone else a little at a time) is given back
// to only while each round reaches more than the clusters let pass at "full" (a round in 64 KiB
// writes that does not is followed by one written cluster by cluster), and at most 8 times a
// pass; then the pass is judged by what is left free.
TEST_F(FreeClusterFillTest, GivingBackEndsWhenItGainsLittleOrAfterEightRounds) {
  const struct {
    const char* name;
    int64_t freed_per_round;
    int rounds;
  } cases[] = {
      {"gains within the clusters let pass", 4 * 4096, 2},
      {"gains beyond them", 20 * 4096, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumes::Config config;
    config.capacity = 150 * kMiB;
    // Free space the volume counts that no write reaches keeps it "full" with space left.
    config.kept_bytes = 10 * kMiB;
    UseVolume(config);
    int64_t other = 8 * kMiB;
    Volume().AddFile("C:\\other.bin", other);
    Volume().before = [&](Op op, const std::string& path) {
      if (op == Op::kDeleteFile && path.find(".tmnv_") != std::string::npos && other > 0) {
        other = std::max<int64_t>(0, other - c.freed_per_round);
        Volume().AddFile("C:\\other.bin", other);
      }
    };
    events_.clear();
    FreeSpaceWiper wiper;
    EXPECT_EQ(wiper.WipeFreeClusters(Region(), Zeros(), Recorder(), false), PhaseResult::Failed);
    int rounds = 0;
    for (const std::string& line : LinesAt("INFO")) {
      if (line.find("after a fill file was given back") != std::string::npos) ++rounds;
    }
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_THAT(LinesAt("ERROR"),
                ElementsAre(HasSubstr("free space that the fill did not reach")));
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }
}

// The fill files' deletions are made durable before the phase counts as done: a volume that
// cannot write them (forced read-only) fails the phase with its code.
TEST_F(FreeClusterFillTest, DeletionsThatDoNotReachTheDiskFailThePhase) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    UseVolumeWith(150 * kMiB);
    events_.clear();
    if (refused) {
      Volume().FailOn(Op::kFlushVolume, 1,
                      FailureFromWin32(win32::kWriteProtect, "FakeVolumes, read-only"));
    }
    FreeSpaceWiper wiper;
    EXPECT_EQ(wiper.WipeFreeClusters(Region(), Zeros(), Recorder(), false),
              refused ? PhaseResult::Failed : PhaseResult::Done);
    std::vector<Op> ops;
    for (const auto& r : Volume().Log()) {
      if (r.op == Op::kDeleteFile || r.op == Op::kFlushVolume) ops.push_back(r.op);
    }
    EXPECT_THAT(ops, ElementsAre(Op::kDeleteFile, Op::kDeleteFile, Op::kFlushVolume));
    EXPECT_EQ(wiper.FreeSpaceBytes, 150 * kMiB);
    if (!refused) continue;
    EXPECT_THAT(Sequence(),
                ElementsAre("Started/FreeSpace", "Progress/FreeSpace", "Progress/FreeSpace:E19"));
    EXPECT_THAT(LinesAt("ERROR"),
                ElementsAre(HasSubstr("Volume C:\\: the deletion of the fill files did not "
                                      "reach the disk (IOException: FakeVolumes, read-only")));
  }
}

TEST_F(FreeClusterFillTest, APassThatNeverFindsTheVolumeFullFails) {
  UseVolumeWith(int64_t{1} << 40);  // takes far more than the region says it holds
  Eal::RegionProperty region = Region();
  region.TotalBytes = kMiB;
  region.AvailableBytes = 0;
  EXPECT_EQ(Fill(region, Zeros()), PhaseResult::Failed);
  EXPECT_THAT(LinesAt("WARN"), ElementsAre("Volume C:\\ reported no \"disk full\" after 1048576 "
                                           "bytes (its size) in pass 1"));
  EXPECT_THAT(Sequence(),
              ElementsAre("Started/FreeSpace", "Progress/FreeSpace", "Progress/FreeSpace:E0"));
  EXPECT_EQ(wiper_.FreeSpaceBytes, kMiB);
  EXPECT_EQ(LeftoverFillFiles(), 0);
}

TEST_F(FreeClusterFillTest, PercentagesWhenTheSizesAreUnknownOrWrong) {
  const struct {
    int64_t total;
    int64_t available;
    std::vector<int32_t> percents;
  } cases[] = {
      {0, 0, {0, 100}},      // no size: only "disk full" ends the pass
      {0, 1000, {99, 100}},  // far more than announced: 99 until full
  };
  for (const auto& c : cases) {
    UseVolumeWith(150 * kMiB);
    events_.clear();
    Eal::RegionProperty region = Region();
    region.TotalBytes = c.total;
    region.AvailableBytes = c.available;
    EXPECT_EQ(Fill(region, Zeros()), PhaseResult::Done);
    EXPECT_EQ(Percents(), c.percents);
  }
}

TEST_F(FreeClusterFillTest, ReserveOnTheRunningSystemsVolume) {
  constexpr int64_t kReserve = 67108864;
  const struct {
    const char* name;
    bool keep_free;
    std::vector<std::optional<int64_t>> free_answers;  // before the real figure
    int64_t written;
    size_t files;
  } cases[] = {
      {"switch off", false, {200 * kMiB}, 136 * kMiB, 2},
      {"switch on, at most twice the reserve left", true, {200 * kMiB, 128 * kMiB}, 136 * kMiB, 2},
      {"switch on, more left", true, {200 * kMiB, 150 * kMiB, 100 * kMiB}, 222 * kMiB, 3},
      {"less free than the reserve", false, {50 * kMiB}, 0, 0},
      {"free space unknown", false, {std::nullopt}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseVolumeWith(500 * kMiB, 200 * kMiB);
    Platform().system.system_directory = "C:\\Windows\\System32";
    Volume().ScriptAvailableBytes(c.free_answers);
    events_.clear();
    FreeSpaceWiper wiper;
    std::optional<std::vector<std::string>> handed;
    wiper.LastPassFilled = [&](const std::vector<std::string>& files) { handed = files; };
    EXPECT_EQ(wiper.WipeFreeClusters(Region(), Zeros(), Recorder(), c.keep_free),
              PhaseResult::Done);
    EXPECT_EQ(wiper.FreeSpaceBytes, c.written);
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->size(), c.files);
    EXPECT_EQ(LinesAt("INFO").back(), "Volume C:\\: " + std::to_string(kReserve) +
                                          " bytes kept free for Windows in pass 1");
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }
}

TEST_F(FreeClusterFillTest, AFailureOtherThanDiskFullEndsThePhase) {
  // Among them a new file refused while free clusters remain (no file entry left, 82): that
  // volume is not full, and taking it for full would leave its free space as it was.
  const struct {
    int failing_file;
    uint32_t code;
    const char* offset;
    const char* failure;
  } cases[] = {
      {1, win32::kAccessDenied, "0", "(UnauthorizedAccessException: denied, HRESULT 0x80070005)"},
      {2, win32::kAccessDenied, "104857600",
       "(UnauthorizedAccessException: denied, HRESULT 0x80070005)"},
      {1, win32::kCannotMake, "0", "(IOException: denied, HRESULT 0x80070052)"},
      {2, win32::kCannotMake, "104857600", "(IOException: denied, HRESULT 0x80070052)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    UseVolumeWith(150 * kMiB);
    events_.clear();
    Volume().FailOn(Op::kCreateFillFile, c.failing_file, FailureFromWin32(c.code, "denied"));
    FreeSpaceWiper wiper;
    EXPECT_EQ(wiper.WipeFreeClusters(Region(), Zeros(), Recorder(), false), PhaseResult::Failed);
    const auto errors = LinesAt("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr(std::string("Error creating temp file at offset ") + c.offset +
                                     ": C:\\.tmnv_"));
    EXPECT_THAT(errors[0], HasSubstr(c.failure));
    EXPECT_EQ(Sequence().back(), "Progress/FreeSpace:E" + std::to_string(c.code));
    EXPECT_THAT(LinesAt("INFO"), IsEmpty());  // never "full"
    EXPECT_EQ(wiper.FreeSpaceBytes, c.failing_file == 1 ? 0 : 100 * kMiB);
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }
}

// A fill file cut short by a failure other than "full" (a volume forced read-only partway
// through) holds what it took before: those bytes were overwritten, and the phase counts them.
TEST_F(FreeClusterFillTest, BytesOfAFillFileCutShortByAFailureCount) {
  const struct {
    const char* name;
    Op op;
    int nth;
    int64_t counted;
    const char* offset;
  } cases[] = {
      {"write of the first file", Op::kWrite, 257, 16 * kMiB, "0"},
      {"write of the second file", Op::kWrite, 1600 + 17, 101 * kMiB, "104857600"},
      {"flush of the first file", Op::kFlush, 1, 100 * kMiB, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseVolumeWith(150 * kMiB);
    events_.clear();
    Volume().FailOn(c.op, c.nth, FailureFromWin32(win32::kWriteProtect, "read-only"));
    FreeSpaceWiper wiper;
    EXPECT_EQ(wiper.WipeFreeClusters(Region(), Zeros(), Recorder(), false), PhaseResult::Failed);
    EXPECT_EQ(wiper.FreeSpaceBytes, c.counted);
    EXPECT_THAT(LinesAt("ERROR"),
                ElementsAre(HasSubstr(std::string("Error creating temp file at offset ") +
                                      c.offset + ": C:\\.tmnv_")));
    EXPECT_EQ(Sequence().back(), "Progress/FreeSpace:E19");
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }
}

TEST_F(FreeClusterFillTest, AVolumeFullWhenAFileIsCreatedEndsThePassAsFull) {
  UseVolumeWith(100 * kMiB);
  Volume().FailOn(Op::kCreateFillFile, 2, FailureFromWin32(win32::kDiskFull, "full"));
  WatchLastPass();
  ASSERT_EQ(Fill(Zeros()), PhaseResult::Done);
  EXPECT_THAT(Percents(), ElementsAre(99, 100));
  // The file that was never made is not handed on for TRIM.
  EXPECT_EQ(handed_.size(), 1u);
  EXPECT_EQ(wiper_.FreeSpaceBytes, 100 * kMiB);
}

TEST_F(FreeClusterFillTest, AFailingLastPassHandlerIsOnlyLogged) {
  UseVolumeWith(150 * kMiB);
  wiper_.LastPassFilled = [](const std::vector<std::string>&) {
    throw Failure(FailureKind::kIo, "trim broke");
  };
  ASSERT_EQ(Fill(Zeros()), PhaseResult::Done);
  const auto errors = LinesAt("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Handling the fill files after the last pass failed ("
                                   "IOException: trim broke"));
  EXPECT_EQ(LeftoverFillFiles(), 0);
}

// A fill file that stays keeps the volume full: the phase fails with an error event that names
// it, the other files still go, and no later pass runs over space it cannot reach.
TEST_F(FreeClusterFillTest, AFillFileThatCannotBeDeletedFailsThePhase) {
  const struct {
    const char* name;
    EraseMethod method;
    int refused_delete;  // n-th deletion
    std::function<bool(const EraseProgressData&)> answer;
    PhaseResult result;
    int progress_passes;  // passes that sent progress events
  } cases[] = {
      {"in the first of three passes", EraseMethod::Nsa3, 1, nullptr, PhaseResult::Failed, 1},
      {"in the last pass", EraseMethod::Zeros, 2, nullptr, PhaseResult::Failed, 1},
      {"when cancelled", EraseMethod::Nsa3, 1,
       [](const EraseProgressData& e) { return e.Percent != 100; }, PhaseResult::Cancelled, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseVolumeWith(150 * kMiB);
    events_.clear();
    answer = c.answer;
    Volume().FailOn(Op::kDeleteFile, c.refused_delete,
                    FailureFromWin32(win32::kAccessDenied, "immutable"));
    FreeSpaceWiper wiper;
    int handed = 0;
    wiper.LastPassFilled = [&](const std::vector<std::string>&) { ++handed; };
    const auto passes = EraseMethodFactory::CreateFillMethods(c.method, std::nullopt);
    EXPECT_EQ(wiper.WipeFreeClusters(Region(), passes, Recorder(), false), c.result);

    const auto deletes = Volume().LogOf(Op::kDeleteFile);
    ASSERT_GE(deletes.size(), static_cast<size_t>(c.refused_delete));
    const std::string kept = deletes[static_cast<size_t>(c.refused_delete - 1)].path;
    EXPECT_EQ(Volume().FilePaths(), std::vector<std::string>{kept});
    const auto errors = EventsOf(Step::Progress, Phase::FreeSpace);
    ASSERT_TRUE(errors.back().IsError);
    EXPECT_EQ(errors.back().ItemName, kept);
    EXPECT_EQ(errors.back().Win32Error, 5);
    EXPECT_THAT(LinesAt("ERROR"), ElementsAre(HasSubstr("Failed to delete temp file: " + kept)));
    EXPECT_THAT(EventsOf(Step::Finished, Phase::FreeSpace), IsEmpty());
    int max_pass = 0;
    for (const auto& e : EventsOf(Step::Progress, Phase::FreeSpace)) {
      max_pass = std::max(max_pass, e.Pass);
    }
    EXPECT_EQ(max_pass, c.progress_passes);
    EXPECT_EQ(wiper.FreeSpaceBytes, 150 * kMiB);
    EXPECT_EQ(handed, c.method == EraseMethod::Zeros ? 1 : 0);
  }
}

// A write the volume takes in part before "disk full" (Linux) leaves bytes in the file: they
// count, so the bytes of the pass are what the fill files hold, and what TRIM is sent for.
TEST_F(FreeClusterFillTest, BytesOfAPartlyTakenWriteCount) {
  // A size that is no whole number of clusters makes the last writes of a file odd-sized, so
  // that the volume takes part of one and refuses the rest.
  const struct {
    int64_t capacity;
    int64_t total;  // the region's size, 0: the volume's
  } cases[] = {
      {kMiB + 8 * 1024, kMiB + 8 * 1024 + 3072},
      {100 * kMiB + 40 * 1024, 100 * kMiB + 40 * 1024 + 1000},
      {3 * kMiB, 0},
  };
  for (bool short_writes : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << short_writes << " " << c.capacity);
      FakeVolumes::Config config;
      config.capacity = c.capacity;
      config.short_writes = short_writes;
      UseVolume(config);
      Eal::RegionProperty region = Region();
      if (c.total > 0) region.TotalBytes = c.total;
      FreeSpaceWiper wiper;
      int64_t held = 0;
      int64_t free_when_full = -1;
      wiper.LastPassFilled = [&](const std::vector<std::string>& files) {
        for (const auto& f : files) held += Volume().FileLength(f);
        free_when_full = Volume().FreeBytes();
      };
      ASSERT_EQ(wiper.WipeFreeClusters(region, Zeros(), Recorder(), false), PhaseResult::Done);
      EXPECT_EQ(free_when_full, 0);
      EXPECT_GT(held, c.capacity - 4096);
      EXPECT_EQ(wiper.FreeSpaceBytes, held);
    }
  }
}

// Space the volume keeps back is opened for the phase and closed again after the fill files are
// gone, on every way out; a volume that cannot open it fails the phase before anything is
// written, with the reason in the ERROR line.
TEST_F(FreeClusterFillTest, SpaceKeptBackIsOpenedForThePhaseOnly) {
  const struct {
    const char* name;
    std::function<void(FakeVolumes&)> setup;
    std::function<bool(const EraseProgressData&)> answer;
    PhaseResult result;
  } cases[] = {
      {"done", nullptr, nullptr, PhaseResult::Done},
      {"failed",
       [](FakeVolumes& v) {
         v.FailOn(Op::kCreateFillFile, 2, FailureFromWin32(win32::kAccessDenied, "denied"));
       },
       nullptr, PhaseResult::Failed},
      {"cancelled", nullptr,
       [](const EraseProgressData& e) { return e.ProcessStep != Step::Progress; },
       PhaseResult::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVolumes::Config config;
    config.capacity = 150 * kMiB;
    config.reserved_space = true;
    UseVolume(config);
    if (c.setup) c.setup(Volume());
    events_.clear();
    answer = c.answer;
    EXPECT_EQ(Fill(Zeros()), c.result);
    std::vector<Op> ops;
    for (const auto& r : Volume().Log()) {
      if (r.op == Op::kReleaseReservedSpace || r.op == Op::kRestoreReservedSpace ||
          r.op == Op::kCreateFillFile || r.op == Op::kDeleteFile) {
        if (ops.empty() || ops.back() != r.op) ops.push_back(r.op);
      }
    }
    EXPECT_THAT(ops, ElementsAre(Op::kReleaseReservedSpace, Op::kCreateFillFile, Op::kDeleteFile,
                                 Op::kRestoreReservedSpace));
    EXPECT_EQ(LeftoverFillFiles(), 0);
  }

  // What the volume says of the opened space is warned of, and the fill goes on.
  FakeVolumes::Config config;
  config.reserved_space = true;
  config.reserved_space_warnings = {"its number cannot be kept"};
  UseVolume(config);
  answer = nullptr;
  EXPECT_EQ(Fill(Zeros()), PhaseResult::Done);
  EXPECT_THAT(LinesAt("WARN"), ElementsAre("Volume C:\\: its number cannot be kept"));

  UseVolumeWith(150 * kMiB);
  events_.clear();
  answer = nullptr;
  Volume().FailOn(Op::kReleaseReservedSpace, 1,
                  FailureFromWin32(win32::kAccessDenied, "only root can overwrite them"));
  EXPECT_EQ(Fill(Zeros()), PhaseResult::Failed);
  EXPECT_EQ(Volume().Calls(Op::kCreateFillFile), 0);
  EXPECT_THAT(LinesAt("ERROR"),
              ElementsAre(HasSubstr("Volume C:\\ keeps free space back that the fill cannot "
                                    "reach (UnauthorizedAccessException: only root can overwrite "
                                    "them")));
  EXPECT_THAT(Sequence(), ElementsAre("Started/FreeSpace", "Progress/FreeSpace:E5"));
}

TEST_F(FreeClusterFillTest, CompressionThatStaysOnIsOnlyNoted) {
  UseVolumeWith(kMiB);
  Volume().AnswerOn(Op::kSetCompressionNone, 0, 5);
  ASSERT_EQ(Fill(Zeros()), PhaseResult::Done);
  const auto debug = LinesAt("DEBUG");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], ::testing::MatchesRegex(
                            R"(Compression of C:\\\.tmnv_[0-9a-f_]+\.tmp not changed: error 5)"));
}

TEST(FreeSpaceReserveTest, ReserveAndItsLine) {
  EXPECT_EQ(FreeSpaceReserve::BytesFor("c:/", "C:\\"), 67108864);
  EXPECT_EQ(FreeSpaceReserve::BytesFor(" C:\\\\ ", "c:"), 67108864);
  EXPECT_EQ(FreeSpaceReserve::BytesFor("C:\\", "D:\\"), 0);
  EXPECT_EQ(FreeSpaceReserve::BytesFor("", "C:\\"), 0);
  EXPECT_EQ(FreeSpaceReserve::BytesFor("C:\\", "  "), 0);
  EXPECT_EQ(FreeSpaceReserve::BytesFor("/", "/"), 67108864);

  constexpr int64_t kMiB = 1 << 20;
  EXPECT_TRUE(FreeSpaceWiper::ReserveReached(128 * kMiB, 64 * kMiB));
  EXPECT_FALSE(FreeSpaceWiper::ReserveReached(129 * kMiB, 64 * kMiB));
  EXPECT_TRUE(FreeSpaceWiper::ReserveReached(std::nullopt, 64 * kMiB));
}

// The running system's volume: by the root of its system folder, or, when the platform names
// the system folder in another form (a Linux path), by what the volume layer says.
TEST(FreeSpaceReserveTest, RunningSystemsVolume) {
  const struct {
    const char* system_folder;
    bool same_device;
    int64_t reserve;
  } cases[] = {
      {"C:\\Windows\\System32", false, 67108864},
      {"D:\\Windows\\System32", false, 0},
      {"/usr/bin", true, 67108864},
      {"/usr/bin", false, 0},
      {"", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system_folder);
    FakeVolumes volumes;
    FakePlatform platform(platform::Platform{.volumes = &volumes});
    platform.system.system_directory = c.system_folder;
    std::vector<std::pair<std::string, std::string>> asked;
    volumes.same_volume = [&](const std::string& a, const std::string& b) {
      asked.emplace_back(a, b);
      return c.same_device;
    };
    EXPECT_EQ(FreeSpaceReserve::BytesFor("C:\\"), c.reserve);
    if (std::string(c.system_folder) == "/usr/bin") {
      EXPECT_THAT(asked, ElementsAre(std::pair<std::string, std::string>("C:\\", "/usr/bin")));
    }
  }
}

}  // namespace
}  // namespace tmnv::testing
