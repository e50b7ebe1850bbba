// Every case runs in a process of its own, and a DoAll worker may outlive its call. However a
// case ends, the process waits (bounded) for the test clients' task group before it exits, so
// that LeakSanitizer never meets a worker still holding its request and answer, and a worker
// that never ends fails the case that left it behind.
#include <gtest/gtest.h>

#include <chrono>

#include "fixture.hpp"

namespace {

// Longer than any worker of these programs lives: their clients' time limits are shortened.
constexpr std::chrono::seconds kWorkerBound{30};

class DoAllWorkersEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto& tasks = vpnombrix::testing::ClientTasks();
    EXPECT_TRUE(tasks->Wait(kWorkerBound))
        << tasks->Running() << " DoAll worker(s) still running at the end of the program";
  }
};

[[maybe_unused]] ::testing::Environment* const kWorkersEnvironment =
    ::testing::AddGlobalTestEnvironment(new DoAllWorkersEnvironment);

}  // namespace
