#include "platform/stop_request.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tmnv::testing {
namespace {

// Puts the dispositions of the stop signals back as they were, and clears the flag.
class StopRequestTest : public ::testing::Test {
 protected:
  StopRequestTest() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], nullptr, &saved_[i]);
    platform::stop_request::SetForTesting(0);
  }
  ~StopRequestTest() override {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    platform::stop_request::SetForTesting(0);
  }

  static constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};
  struct sigaction saved_[3]{};
};

TEST_F(StopRequestTest, EachStopSignalSetsTheFlagAndTheFirstOneIsKept) {
  struct Case {
    int first;
    const char* name;
  };
  for (const Case c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    for (const int signal_number : kSignals) ::signal(signal_number, SIG_DFL);
    platform::stop_request::SetForTesting(0);
    platform::stop_request::Install();
    EXPECT_EQ(platform::stop_request::Received(), std::nullopt);

    // The process lives on: the default action would end it.
    ASSERT_EQ(::raise(c.first), 0);
    EXPECT_EQ(platform::stop_request::Received(), c.name);
    // A second signal neither ends the process nor changes what was received.
    for (const int signal_number : kSignals) ASSERT_EQ(::raise(signal_number), 0);
    EXPECT_EQ(platform::stop_request::Received(), c.name);
  }
}

TEST_F(StopRequestTest, ASignalIgnoredAtTheStartStaysIgnored) {
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
  platform::stop_request::Install();

  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_EQ(platform::stop_request::Received(), std::nullopt);
  struct sigaction now {};
  ::sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(platform::stop_request::Received(), "SIGINT");
}

TEST_F(StopRequestTest, InterruptedCallsGoOn) {
  ::signal(SIGTERM, SIG_DFL);
  platform::stop_request::Install();
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_NE(now.sa_flags & SA_RESTART, 0);
  EXPECT_EQ(now.sa_flags & SA_RESETHAND, 0);
}

}  // namespace
}  // namespace tmnv::testing
