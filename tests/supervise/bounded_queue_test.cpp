// The bounded queue between reader threads and one consumer: nothing that a producer pushed is
// lost when another producer finishes first, each producer's order is kept, and closing
// releases producers that wait on a full queue.
#include "supervise/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vpnombrix::supervise {
namespace {

using Items = std::vector<std::string>;

// Takes items until the queue says it has ended.
Items Drain(BoundedQueue<std::string>& queue) {
  Items items;
  while (auto item = queue.Next()) items.push_back(*item);
  return items;
}

TEST(BoundedQueue, EndsOnlyAfterEveryProducerHasFinished) {
  // One producer finishes at once, while the other still has to push through a queue of one;
  // how the two are woken must not matter.
  for (int round = 0; round < 200; ++round) {
    BoundedQueue<std::string> queue(1, 2);
    std::thread early([&] { queue.Finish(); });
    std::thread late([&] {
      for (int i = 0; i < 20; ++i) queue.Push(std::to_string(i));
      queue.Finish();
    });
    const Items items = Drain(queue);
    early.join();
    late.join();
    Items expected;
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
    ASSERT_EQ(items, expected) << "round " << round;
  }
}

TEST(BoundedQueue, KeepsEachProducersOrder) {
  constexpr int kCount = 500;
  BoundedQueue<std::string> queue(3, 2);
  auto produce = [&](char name) {
    for (int i = 0; i < kCount; ++i) queue.Push(name + std::to_string(i));
    queue.Finish();
  };
  std::thread a(produce, 'a');
  std::thread b(produce, 'b');
  const Items items = Drain(queue);
  a.join();
  b.join();
  ASSERT_EQ(items.size(), 2u * kCount);
  int next[2] = {0, 0};
  for (const auto& item : items) {
    const int producer = item[0] - 'a';
    EXPECT_EQ(std::stoi(item.substr(1)), next[producer]) << item;
    ++next[producer];
  }
}

TEST(BoundedQueue, FinishNeverWaitsForSpace) {
  BoundedQueue<std::string> queue(1);
  queue.Push("held");
  queue.Finish();  // the queue is full: finishing must still return
  EXPECT_EQ(Drain(queue), Items{"held"});
}

TEST(BoundedQueue, CloseReleasesAWaitingProducerAndEndsTheConsumer) {
  BoundedQueue<std::string> queue(1, 1);
  queue.Push("first");
  std::thread producer([&] {
    queue.Push("waits for space");  // released by Close, its item dropped
    queue.Push("after the close");
  });
  queue.Close();
  producer.join();
  EXPECT_EQ(queue.Next(), std::nullopt);
}

}  // namespace
}  // namespace vpnombrix::supervise
