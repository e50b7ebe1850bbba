// Several tasks driving one kill switch at once: the command sequences of its operations never
// interleave, and every call leaves a state that a whole sequence explains.
#include <gtest/gtest.h>

#include <thread>

#include "killswitch/manager.hpp"
#include "machine.hpp"

namespace vpnombrix::killswitch {
namespace {

using testing::Machine;

const std::string kBlock =
    "netsh advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound";
const std::string kUnblock =
    "netsh advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
const std::string kReset = "netsh advfirewall reset";

TEST(KillswitchConcurrency, OperationsFromSeveralTasksRunWholeSequencesOneAfterTheOther) {
  Machine m;
  // A slow interpreter widens every window in which two sequences could mix.
  m.tools_.Script("cmd.exe", {{"sleep_ms", 2}});
  Manager manager{m.Paths()};
  constexpr int kTasks = 3;
  constexpr int kRounds = 2;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&manager, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each task walks the operations from a different place.
        for (int k = 0; k < 4; ++k) {
          switch ((k + t) % 4) {
            case 0:
              (void)manager.Enable({"10.0.0.1"}, false, true);
              break;
            case 1:
              (void)manager.Disable(false);
              break;
            case 2:
              (void)manager.Enable({}, false, false);
              break;
            default:
              (void)manager.Disable(true);
              break;
          }
        }
      }
    });
  }
  for (auto& task : tasks) task.join();

  auto calls = m.tools_.Calls();
  std::sort(calls.begin(), calls.end(),
            [](const auto& a, const auto& b) { return a.startNs < b.startNs; });
  for (std::size_t i = 1; i < calls.size(); ++i) {
    ASSERT_GE(calls[i].startNs, calls[i - 1].endNs) << "call " << i << " overlaps";
  }
  // Split the calls into whole operations: a start (the export, nine steps, the block), an end
  // (reset, unblock), or a lone toggle.
  std::vector<std::string> steps;
  for (const auto& call : calls) steps.push_back(call.args.at(1));
  std::vector<std::string> start{m.Export()};
  std::size_t i = 0;
  int starts = 0;
  int ends = 0;
  while (i < steps.size()) {
    if (steps[i] == m.Export()) {
      ASSERT_LE(i + 11, steps.size());
      EXPECT_EQ(steps[i + 10], kBlock) << "start at call " << i;
      for (std::size_t k = i + 1; k < i + 10; ++k) {
        EXPECT_NE(steps[k], kUnblock) << k;
        EXPECT_NE(steps[k], kReset) << k;
        EXPECT_NE(steps[k], m.Export()) << k;
      }
      i += 11;
      ++starts;
    } else if (steps[i] == kReset) {
      ASSERT_LT(i + 1, steps.size());
      EXPECT_EQ(steps[i + 1], kUnblock) << "end at call " << i;
      i += 2;
      ++ends;
    } else {
      EXPECT_TRUE(steps[i] == kBlock || steps[i] == kUnblock) << steps[i];
      ++i;
    }
  }
  // Every start and every end runs its commands whatever the state.
  EXPECT_EQ(starts, kTasks * kRounds);
  EXPECT_EQ(ends, kTasks * kRounds);
}

}  // namespace
}  // namespace vpnombrix::killswitch
