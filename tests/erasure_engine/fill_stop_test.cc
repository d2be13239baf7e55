// A stop asked for while a long fill file is written: the file asks the caller now and then,
// not only when it is done.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "erasure_engine/engine_fixture.h"

namespace tmnv::testing {
namespace {

class FillStopTest : public EngineTest {
 protected:
  // Every write of a fill file takes `write_ticks` on the fake clock.
  void WritesTake(int64_t write_ticks) {
    Volume().before = [this, write_ticks](Op op, const std::string&) {
      if (op == Op::kWrite) Platform().clock.Advance(write_ticks);
    };
  }

  int Writes() const { return static_cast<int>(Volume().LogOf(Op::kWrite).size()); }

  FreeSpaceWiper wiper_;
};

TEST_F(FillStopTest, AFillFileAsksAtMostOnceEveryTwoSeconds) {
  UseVolume(FakeVolumes::Config{.capacity = 40 * kMiB});
  // 640 writes of 64 KiB, a tenth of a second each: 64 s for the file.
  WritesTake(FreeSpaceWiper::kFillEventInterval / 20);

  EXPECT_TRUE(wiper_.WipeFreeSpace(Region(), EraseMethod::Zeros, nullptr, Recorder()));

  const std::vector<EraseProgressData> progress = EventsOf(Step::Progress, Phase::FreeSpace);
  // One event about every 20 writes, and the file's own event when the volume is full.
  ASSERT_GE(progress.size(), 30u);
  ASSERT_LE(progress.size(), 34u);
  int64_t last = 0;
  for (size_t i = 0; i + 1 < progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(progress[i].BytesWritten, last);
    EXPECT_LE(progress[i].Percent, 99);
    EXPECT_EQ(progress[i].Pass, 1);
    EXPECT_EQ(progress[i].PassCount, 1);
    last = progress[i].BytesWritten;
  }
  EXPECT_EQ(progress.back().Percent, 100);
  EXPECT_EQ(progress.back().BytesWritten, wiper_.FreeSpaceBytes);
}

TEST_F(FillStopTest, AStopWithinAFillFileEndsItAtOnceAndDeletesIt) {
  UseVolume(FakeVolumes::Config{.capacity = 200 * kMiB});
  WritesTake(FreeSpaceWiper::kFillEventInterval / 20);
  int writes_at_stop = 0;
  answer = [&](const EraseProgressData& event) {
    if (event.Phase != Phase::FreeSpace || event.ProcessStep != Step::Progress) return true;
    if (event.BytesWritten < 10 * kMiB) return true;
    writes_at_stop = Writes();
    return false;
  };

  EXPECT_FALSE(wiper_.WipeFreeSpace(Region(), EraseMethod::Zeros, nullptr, Recorder()));

  // Stopped at the first event past 10 MiB, inside the first file of up to 100 MiB.
  ASSERT_GT(writes_at_stop, 0);
  EXPECT_EQ(Writes(), writes_at_stop);
  EXPECT_LT(Writes(), 1600);
  EXPECT_EQ(LeftoverFillFiles(), 0);
  EXPECT_EQ(Volume().Calls(Op::kCreateFillFile), 1);
  // The cancel path: the bytes written so far count, no finish event, no further phase, no
  // line.
  EXPECT_EQ(wiper_.FreeSpaceBytes, int64_t{writes_at_stop} * 65536);
  EXPECT_TRUE(EventsOf(Step::Finished, Phase::FreeSpace).empty());
  EXPECT_TRUE(EventsOf(Step::Finished, Phase::None).empty());
  EXPECT_TRUE(LinesAt("WARN").empty());
  EXPECT_TRUE(LinesAt("ERROR").empty());
}

TEST_F(FillStopTest, AFastFillFileSendsOnlyItsOwnEvent) {
  UseVolume(FakeVolumes::Config{.capacity = 250 * kMiB});
  // The clock does not move: no event within a file.
  EXPECT_TRUE(wiper_.WipeFreeSpace(Region(), EraseMethod::Zeros, nullptr, Recorder()));
  EXPECT_EQ(EventsOf(Step::Progress, Phase::FreeSpace).size(),
            static_cast<size_t>(Volume().Calls(Op::kCreateFillFile)));
}

}  // namespace
}  // namespace tmnv::testing
