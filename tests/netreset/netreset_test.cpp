/*
 * Drives the network reset and the DNS cache flush against fake command-line tools that record
 * each call's command line with its start and end time. The fixture installs the fakes and
 * captures log messages; its tests run the code and compare the records with an expected list.
 * Threads or the task group are waited for before the final records are read.
 */
#include "netreset/netreset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::netreset {
namespace {

using vpnombrix::testing::FakeTools;

const std::vector<std::string> kResetSequence = {
    "netsh interface ip delete destinationcache",
    "ipconfig /release",
    "ipconfig /renew",
    "arp -d *",
    "nbtstat -R",
    "nbtstat -RR",
    "ipconfig /flushdns",
    "ipconfig /registerdns",
};

class NetworkReset : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"netsh", "ipconfig", "arp", "nbtstat"}) tools_.Install(tool);
  }
  FakeTools tools_;
  vpnombrix::testing::LogCapture log_;
};

TEST_F(NetworkReset, RunsTheEightToolsInOrderIgnoringFailures) {
  // Only the ipconfig call with /release exits with 1; the six commands after it must still run.
  tools_.Script("ipconfig", {{"args", {"/release"}}, {"exit", 1}, {"stderr", "no adapter"}});
  ResetNetworking();
  EXPECT_EQ(tools_.CallLines(), kResetSequence);
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"utils: Reseting networking"});
}

TEST_F(NetworkReset, ConcurrentResetsRunOneSequenceAfterTheOther) {
  // Slow tools make any interleaving of two unserialised sequences visible.
  for (const char* tool : {"netsh", "ipconfig", "arp", "nbtstat"}) {
    tools_.Script(tool, {{"sleep_ms", 15}});
  }
  std::thread first(ResetNetworking);
  std::thread second(ResetNetworking);
  first.join();
  second.join();

  auto calls = tools_.Calls();
  ASSERT_EQ(calls.size(), 16u);
  // Sorting by start time lays the two runs end to end: calls 0 to 7 are one run and 8 to 15 the
  // other, so call 8 must be the netsh command again.
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return a.startNs < b.startNs; });
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].Line(), kResetSequence[i % 8]) << "call " << i;
    if (i > 0) {
      EXPECT_GE(calls[i].startNs, calls[i - 1].endNs) << "call " << i << " overlaps";
    }
  }
}

TEST(NetworkResetWithoutTools, StillLogsAndReturns) {
  vpnombrix::testing::ScopedEnv path("PATH", "/nonexistent");
  vpnombrix::testing::LogCapture log;
  ResetNetworking();
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"utils: Reseting networking"});
}

TEST_F(NetworkReset, ClearDNSCacheFlushesOnceThenThreeMoreTimesInTheBackground) {
  auto group = tasks::TaskGroup::Make();
  // The first flush has ended when this returns, which is why one call is expected right away; the
  // 20 ms pause applies to the later ones.
  ClearDNSCache(*group, std::chrono::milliseconds(20));
  EXPECT_EQ(tools_.CallLines(), std::vector<std::string>{"ipconfig /flushdns"});
  // The further flushes are a task of the group, which is done once all three have run.
  EXPECT_EQ(group->Running(), 1);
  ASSERT_TRUE(group->Wait(std::chrono::seconds(10)));
  // Each background flush starts only after the previous one ended.
  auto calls = tools_.Calls();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].startNs, calls[i - 1].endNs);
  EXPECT_EQ(tools_.CallLines(), std::vector<std::string>(4, "ipconfig /flushdns"));
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(NetworkReset, AStopRequestEndsTheBackgroundFlushesAtTheirNextPause) {
  auto group = tasks::TaskGroup::Make();
  // The ten-minute pause is far longer than the ten-second wait below, so the group can finish in
  // time only if the stop request cuts the pause short.
  ClearDNSCache(*group, std::chrono::minutes(10));
  group->RequestStop();
  ASSERT_TRUE(group->Wait(std::chrono::seconds(10)));
  EXPECT_EQ(tools_.CallLines(), std::vector<std::string>{"ipconfig /flushdns"});
}

}  // namespace
}  // namespace vpnombrix::netreset
