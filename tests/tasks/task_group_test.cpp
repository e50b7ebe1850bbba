#include "tasks/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/test_support.hpp"

namespace vpnombrix::tasks {
namespace {

using namespace std::chrono_literals;

// Set when the object a task captured is destroyed.
struct Witness {
  std::atomic<bool>* destroyed;
  explicit Witness(std::atomic<bool>* flag) : destroyed(flag) {}
  Witness(const Witness&) = delete;
  ~Witness() { destroyed->store(true); }
};

TEST(TaskGroupTest, WaitEndsOnlyAfterEveryTaskHasLetGoOfWhatItHeld) {
  auto group = TaskGroup::Make();
  std::promise<void> release;
  auto released = release.get_future().share();
  constexpr int kTasks = 8;
  std::atomic<bool> destroyed[kTasks] = {};
  for (int i = 0; i < kTasks; ++i) {
    auto witness = std::make_shared<Witness>(&destroyed[i]);
    group->Spawn("test: Panic", [witness, released] {
      released.wait();
      // Leaves after a pause, so that a wait that does not follow the count returns early.
      std::this_thread::sleep_for(20ms);
    });
  }
  EXPECT_EQ(group->Running(), kTasks);
  EXPECT_FALSE(group->Wait(50ms));
  release.set_value();
  ASSERT_TRUE(group->Wait(10s));
  for (auto& flag : destroyed) EXPECT_TRUE(flag.load());
  EXPECT_EQ(group->Running(), 0);
}

// Stands for what a library keeps per thread (OpenSSL's error queue and random generators):
// freed only as the thread exits, after its task has returned and counted out. The pause makes
// a wait that does not join the thread return before it.
struct ThreadState {
  std::atomic<int>* freed;
  explicit ThreadState(std::atomic<int>* counter) : freed(counter) {}
  ThreadState(const ThreadState&) = delete;
  ~ThreadState() {
    std::this_thread::sleep_for(50ms);
    freed->fetch_add(1);
  }
};

void useThreadState(std::atomic<int>* freed) {
  thread_local ThreadState state(freed);
  EXPECT_EQ(state.freed, freed);
}

TEST(TaskGroupTest, WaitEndsOnlyAfterEveryThreadHasFreedItsThreadState) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine a thread's thread_local destructors were seen to finish after its "
                  "join had returned; this guards OpenSSL's per-thread state at exit, which only "
                  "the POSIX build's LeakSanitizer checks";
#endif
  auto group = TaskGroup::Make();
  std::atomic<int> freed{0};
  constexpr int kTasks = 4;
  for (int i = 0; i < kTasks; ++i)
    group->Spawn("test: Panic", [&freed] { useThreadState(&freed); });
  ASSERT_TRUE(group->Wait(10s));
  EXPECT_EQ(freed.load(), kTasks);
  EXPECT_EQ(group->Running(), 0);
}

TEST(TaskGroupTest, ASpawnJoinsTheThreadsOfTasksThatHaveEnded) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine a thread's thread_local destructors were seen to finish after its "
                  "join had returned; this guards OpenSSL's per-thread state at exit, which only "
                  "the POSIX build's LeakSanitizer checks";
#endif
  auto group = TaskGroup::Make();
  std::atomic<int> freed{0};
  group->Spawn("test: Panic", [&freed] { useThreadState(&freed); });
  ASSERT_TRUE(vpnombrix::testing::WaitUntil([&] { return group->Running() == 0; }));
  // The first task has counted out; its thread ends within the next Spawn.
  std::promise<void> release;
  group->Spawn("test: Panic", [released = release.get_future().share()] { released.wait(); });
  EXPECT_EQ(freed.load(), 1);
  release.set_value();
  ASSERT_TRUE(group->Wait(10s));
}

TEST(TaskGroupTest, AFailingTaskStillCountsOut) {
  auto group = TaskGroup::Make();
  group->Spawn("test: Panic", [] { throw std::runtime_error("task failed"); });
  EXPECT_TRUE(group->Wait(10s));
}

TEST(TaskGroupTest, TokensCountTasksOnTheirOwnersThreads) {
  auto group = TaskGroup::Make();
  auto first = group->Enter();
  auto second = group->Enter();
  EXPECT_EQ(group->Running(), 2);
  TaskGroup::Token moved = std::move(first);
  EXPECT_EQ(group->Running(), 2);
  second.reset();
  second.reset();  // a second reset must not count out again
  EXPECT_EQ(group->Running(), 1);
  EXPECT_FALSE(group->Wait(10ms));
  std::thread([token = std::move(moved)]() mutable { token.reset(); }).join();
  EXPECT_TRUE(group->Wait(0ms));
}

TEST(TaskGroupTest, AStopRequestCutsASleepShort) {
  auto group = TaskGroup::Make();
  std::atomic<bool> sleptFully{true};
  group->Spawn("test: Panic",
               [&sleptFully, g = group.get()] { sleptFully = g->SleepUnlessStopping(60s); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(group->Stopping());
  group->RequestStop();
  ASSERT_TRUE(group->Wait(10s));
  EXPECT_FALSE(sleptFully.load());
  EXPECT_TRUE(group->Stopping());
  // Once stopping, a sleep returns at once.
  EXPECT_FALSE(group->SleepUnlessStopping(60s));
}

TEST(TaskGroupTest, TheGroupOutlivesItsOwnerWhileTasksRun) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::weak_ptr<TaskGroup> weak;
  {
    auto group = TaskGroup::Make();
    weak = group;
    group->Spawn("test: Panic", [released] { released.wait(); });
    EXPECT_FALSE(group->Wait(10ms));
  }
  // The owner gave up waiting and went; the running task still holds the group.
  EXPECT_FALSE(weak.expired());
  release.set_value();
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vpnombrix::tasks
