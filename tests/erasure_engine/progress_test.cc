/*
 * Checks the progress helpers that the free space and cluster tip wipers share. InvokeCallback
 * turns a callback's answer or thrown exception into a bool and logs an ERROR line for each throw.
 * ReportError builds an error event, and the last two tests cover the percent and enum-name
 * conversions. Every test runs on the EngineTest fixture, whose Lines, LinesAt, Recorder and
 * events_ expose what was logged and reported.
 */
#include "erasure_engine/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine_fixture.h"
#include "erasure_engine/cluster_tip_wiper.h"
#include "erasure_engine/free_space_wiper.h"

namespace tmnv::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using ProgressTest = EngineTest;

// A null callback counts as true, and otherwise the callback's own answer passes through. A plain
// answer, of either value, writes no log line.
TEST_F(ProgressTest, CallbackAnswersAndFailuresOfBothSenders) {
  EraseProgressData event;
  EXPECT_TRUE(FreeSpaceWiper::InvokeCallback(nullptr, event));
  EXPECT_FALSE(FreeSpaceWiper::InvokeCallback([](const auto&) { return false; }, event));
  EXPECT_TRUE(ClusterTipWiper::InvokeCallback([](const auto&) { return true; }, event));
  EXPECT_TRUE(Lines().empty());

  // Three kinds of throw: the engine's own Failure, a standard exception, and a value that is no
  // exception at all. InvokeCallback must catch each one and answer false.
  const std::vector<std::function<bool(const EraseProgressData&)>> throwers = {
      [](const auto&) -> bool { throw Failure(FailureKind::kIo, "broken"); },
      [](const auto&) -> bool { throw std::runtime_error("odd"); },
      [](const auto&) -> bool { throw 42; },
  };
  for (const auto& thrower : throwers) {
    EXPECT_FALSE(FreeSpaceWiper::InvokeCallback(thrower, event));
    EXPECT_FALSE(ClusterTipWiper::InvokeCallback(thrower, event));
  }
  // Three throwers times two senders gives six ERROR lines. The first line names the free space
  // wipe and carries the Failure's kind, message and HRESULT; the second names the cluster tip
  // wipe.
  const std::vector<std::string> errors = LinesAt("ERROR");
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_THAT(errors[0], HasSubstr("Callback threw exception during free space wipe progress ("
                                   "IOException: broken, HRESULT 0x80131620)"));
  EXPECT_THAT(errors[1], HasSubstr("Callback threw exception during cluster tip wipe progress"));

  // Without an installed log nothing is written and nothing breaks.
  Internals::SetLog(nullptr);
  // With no log the answer is still false, just as it was with one.
  EXPECT_FALSE(FreeSpaceWiper::InvokeCallback(throwers[0], event));
}

// ReportError in the ClusterTips phase leaves ItemName empty even though a path was passed; the
// FreeSpace phase keeps its path. Every other field keeps its default.
TEST_F(ProgressTest, ErrorEventsBlankTheItemOnlyForClusterTips) {
  const Failure full(FailureKind::kIo, "full", 0x80070070u);
  FreeSpaceWiper::ReportError(Recorder(), Phase::ClusterTips, "C:\\a.txt", &full);
  FreeSpaceWiper::ReportError(Recorder(), Phase::FreeSpace, "C:\\", nullptr);
  ASSERT_EQ(events_.size(), 2u);
  const EraseProgressData& tips = events_[0];
  EXPECT_EQ(tips.ProcessStep, Step::Progress);
  EXPECT_EQ(tips.ItemName, "");
  EXPECT_TRUE(tips.IsError);
  // The test expects 112, which is the low 16 bits (0x0070) of 0x80070070. The second event, sent
  // with no Failure, carries 0.
  EXPECT_EQ(tips.Win32Error, 112);
  EXPECT_FALSE(tips.IsMilestone);
  EXPECT_EQ(tips.Pass, 0);
  EXPECT_EQ(tips.BytesWritten, 0);
  EXPECT_FALSE(tips.ShadowCopiesFound.has_value());
  EXPECT_EQ(events_[1].ItemName, "C:\\");
  EXPECT_EQ(events_[1].Win32Error, 0);
}

// ToPercent truncates toward zero (99.99 gives 99, -0.5 gives 0) and maps NaN to 0. Values past
// the int32 range saturate at its limits: 2^31 and 1e300 give max, -1e300 gives min. CapToInt32
// saturates the same way for 2^40.
TEST_F(ProgressTest, PercentConversion) {
  EXPECT_EQ(ToPercent(std::nan("")), 0);
  EXPECT_EQ(ToPercent(99.99), 99);
  EXPECT_EQ(ToPercent(-0.5), 0);
  EXPECT_EQ(ToPercent(2147483648.0), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ToPercent(1e300), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(ToPercent(-1e300), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(CapToInt32(int64_t{1} << 40), std::numeric_limits<int32_t>::max());
}

// EnumName returns the enumerator's own spelling, for Phase and for Step alike.
TEST_F(ProgressTest, PhaseNames) {
  EXPECT_EQ(EnumName(Phase::FileSystemRecords), "FileSystemRecords");
  EXPECT_EQ(EnumName(Step::Enumerating), "Enumerating");
}

}  // namespace
}  // namespace tmnv::testing
