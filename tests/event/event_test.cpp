#include "event/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace vpnombrix::event {
namespace {

// A live object whose JSON changes after publication.
class Counter final : public JsonSource {
 public:
  Json ToJson() const override { return Json{{"value", value.load()}}; }
  std::atomic<int> value{0};
};

Event Make(std::string type, Payload data = {}) {
  return Event{"", std::move(type), std::move(data), {}};
}

TEST(EventJson, DataIsNullWhenAbsentAndLocationOnlyWhenPresent) {
  Event state = Make("state", Json("connected"));
  state.Id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(state.ToJson().dump(),
            R"({"id":"0123456789abcdef0123456789abcdef","type":"state","data":"connected"})");
  state.Location = Json{{"ip", "127.0.0.1"}};
  EXPECT_EQ(
      state.ToJson().dump(),
      R"({"id":"0123456789abcdef0123456789abcdef","type":"state","data":"connected","location":{"ip":"127.0.0.1"}})");
  EXPECT_EQ(Make("wakeup").ToJson()["data"], Json(nullptr));
}

TEST(Publish, TwoListenersReceiveTheSameEventWithTheSameFreshId) {
  auto a = NewListener();
  auto b = NewListener();
  a->Listen();
  b->Listen();
  a->Listen();  // registering twice changes nothing
  EXPECT_EQ(ListenerCount(), 2u);

  Event e = Make("wakeup");
  e.Id = "set-by-the-publisher";
  e.Init();
  auto fromA = a->Receive();
  auto fromB = b->Receive();
  ASSERT_TRUE(fromA && fromB);
  EXPECT_EQ(fromA->get(), fromB->get());  // one shared, read-only record
  EXPECT_TRUE(std::regex_match((*fromA)->Id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(a->Pending(), 0u);  // delivered exactly once despite the second Listen

  Event again = Make("wakeup");
  again.Init();
  EXPECT_NE(a->Receive().value()->Id, (*fromA)->Id);
  a->Close();
  b->Close();
  EXPECT_EQ(ListenerCount(), 0u);
}

TEST(Publish, WithNoListenerReachesNobody) {
  Event e = Make("output", Json{{"id", ""}, {"output", "line"}});
  e.Init();
  auto late = NewListener();
  late->Listen();
  EXPECT_FALSE(late->ReceiveFor(std::chrono::milliseconds(20)).has_value());
  late->Close();
}

TEST(Publish, LiveDataIsRenderedWhenWrittenNotWhenPublished) {
  auto listener = NewListener();
  listener->Listen();
  auto counter = std::make_shared<Counter>();
  Make("update", Payload(std::shared_ptr<const JsonSource>(counter))).Init();
  counter->value = 7;
  EXPECT_EQ(listener->Receive().value()->ToJson()["data"]["value"], 7);
  listener->Close();
}

TEST(Close, ReleasesEveryPendingDeliveryAndStopsFurtherOnes) {
  auto listener = NewListener();
  listener->Listen();
  auto counter = std::make_shared<Counter>();
  std::weak_ptr<Counter> watch = counter;
  for (int i = 0; i < 3; ++i)
    Make("update", Payload(std::shared_ptr<const JsonSource>(counter))).Init();
  counter.reset();
  EXPECT_EQ(listener->Pending(), 3u);
  EXPECT_FALSE(watch.expired());

  listener->Close();
  EXPECT_TRUE(watch.expired());  // nothing holds the events any more
  EXPECT_FALSE(listener->Receive().has_value());
  Make("wakeup").Init();
  EXPECT_EQ(listener->Pending(), 0u);
  listener->Listen();  // a closed listener cannot come back
  EXPECT_EQ(ListenerCount(), 0u);
}

TEST(Close, WakesAConsumerWaitingForTheNextEvent) {
  auto listener = NewListener();
  listener->Listen();
  std::thread consumer([&] { EXPECT_FALSE(listener->Receive().has_value()); });
  while (!listener->Closed()) {
    listener->Close();
  }
  consumer.join();
}

TEST(Publish, AStalledListenerNeitherBlocksThePublisherNorOthers) {
  auto stalled = NewListener();
  auto active = NewListener();
  stalled->Listen();
  active->Listen();
  constexpr int kEvents = 5000;
  std::vector<std::string> received;
  std::thread consumer([&] {
    for (int i = 0; i < kEvents; ++i)
      received.push_back(active->Receive().value()->Data.ToJson().dump());
  });
  for (int i = 0; i < kEvents; ++i) Make("conattempt", Json(i)).Init();
  consumer.join();
  // Nothing was dropped for either open listener, and publication order was kept.
  EXPECT_EQ(stalled->Pending(), static_cast<std::size_t>(kEvents));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(received[i], std::to_string(i));
  stalled->Close();
  active->Close();
}

TEST(Publish, ConcurrentPublishersReachEveryListenerExactlyOnce) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 500;
  std::vector<std::shared_ptr<Listener>> listeners;
  for (int i = 0; i < 3; ++i) {
    listeners.push_back(NewListener());
    listeners.back()->Listen();
  }
  std::vector<std::set<std::string>> seen(listeners.size());
  std::vector<std::thread> consumers;
  for (std::size_t l = 0; l < listeners.size(); ++l) {
    consumers.emplace_back([&, l] {
      for (int i = 0; i < kPublishers * kPerPublisher; ++i)
        seen[l].insert(listeners[l]->Receive().value()->Id);
    });
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([] {
      for (int i = 0; i < kPerPublisher; ++i) Make("output").Init();
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : consumers) t.join();
  for (std::size_t l = 0; l < listeners.size(); ++l) {
    EXPECT_EQ(seen[l].size(), static_cast<std::size_t>(kPublishers * kPerPublisher));
    EXPECT_EQ(seen[l], seen[0]);
    EXPECT_EQ(listeners[l]->Pending(), 0u);
    listeners[l]->Close();
  }
}

TEST(LastAwake, StartsAtProgramStartAndFollowsTheClient) {
  EXPECT_LE(LastAwake(), std::chrono::system_clock::now());
  auto now = std::chrono::system_clock::now();
  SetLastAwake(now);
  EXPECT_EQ(LastAwake(), now);
}

}  // namespace
}  // namespace vpnombrix::event
