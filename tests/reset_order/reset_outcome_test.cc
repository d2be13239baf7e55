#include "reset_order/reset_outcome.h"

#include <gtest/gtest.h>

namespace tmnv {
namespace {

TEST(ResetOutcomeTest, SharesTheRunsErrorListInsteadOfCopyingIt) {
  std::vector<std::string> errors{"first"};
  const ResetOutcome outcome(UtcTime(1), UtcTime(2), true, "C:\\", "NTFS", int64_t{1} << 40, true,
                             4096, errors, "FileLevel");
  errors.push_back("second");
  EXPECT_EQ(&outcome.Errors(), &errors);
  EXPECT_EQ(outcome.Errors().size(), 2u);
  EXPECT_EQ(outcome.StartedUtc(), UtcTime(1));
  EXPECT_EQ(outcome.EndedUtc(), UtcTime(2));
  EXPECT_EQ(outcome.Volume(), "C:\\");
  EXPECT_EQ(outcome.VolumeSizeBytes(), int64_t{1} << 40);
  EXPECT_EQ(outcome.BytesWritten(), 4096);
  EXPECT_EQ(outcome.Trim(), "FileLevel");
}

}  // namespace
}  // namespace tmnv
