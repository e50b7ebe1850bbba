#include "event/event.hpp"
#include "support/barrier.hpp"
#include "support/serial_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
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
  // The identifier is kept inside the event: a longer one is refused, not cut.
  EXPECT_THROW(state.Id = "0123456789abcdef0123456789abcdef0", std::length_error);
  EXPECT_EQ(state.Id.View(), "0123456789abcdef0123456789abcdef");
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
  std::move(e).Publish();
  auto fromA = a->Receive();
  auto fromB = b->Receive();
  ASSERT_TRUE(fromA && fromB);
  EXPECT_EQ(fromA->get(), fromB->get());  // one shared, read-only record
  EXPECT_TRUE(std::regex_match((*fromA)->Id.Str(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(a->Pending(), 0u);  // delivered exactly once despite the second Listen

  Event again = Make("wakeup");
  std::move(again).Publish();
  EXPECT_NE(a->Receive().value()->Id, (*fromA)->Id);
  a->Close();
  b->Close();
  EXPECT_EQ(ListenerCount(), 0u);
}

TEST(Publish, WithNoListenerReachesNobody) {
  Event e = Make("output", Json{{"id", ""}, {"output", "line"}});
  std::move(e).Publish();
  auto late = NewListener();
  late->Listen();
  EXPECT_FALSE(late->ReceiveFor(std::chrono::milliseconds(20)).has_value());
  late->Close();
}

TEST(Publish, LiveDataIsRenderedWhenWrittenNotWhenPublished) {
  auto listener = NewListener();
  listener->Listen();
  auto counter = std::make_shared<Counter>();
  Make("update", Payload(std::shared_ptr<const JsonSource>(counter))).Publish();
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
    Make("update", Payload(std::shared_ptr<const JsonSource>(counter))).Publish();
  counter.reset();
  EXPECT_EQ(listener->Pending(), 3u);
  EXPECT_FALSE(watch.expired());

  listener->Close();
  EXPECT_TRUE(watch.expired());  // nothing holds the events any more
  EXPECT_FALSE(listener->Receive().has_value());
  Make("wakeup").Publish();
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
  for (int i = 0; i < kEvents; ++i) Make("conattempt", Json(i)).Publish();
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
        seen[l].insert(listeners[l]->Receive().value()->Id.Str());
    });
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([] {
      for (int i = 0; i < kPerPublisher; ++i) Make("output").Publish();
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

// Counts the wake-ups of one listener.
struct WakeUps {
  explicit WakeUps(const std::shared_ptr<Listener>& listener) {
    listener->SetWakeUp([this] { count.fetch_add(1); });
  }
  std::atomic<int> count{0};
};

std::vector<std::string> Types(const std::vector<EventPtr>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e->Type);
  return types;
}

TEST(WakeUp, FiresOncePerBurstAgainAfterADrainAndOnClose) {
  auto listener = NewListener();
  listener->Listen();
  WakeUps wakeUps(listener);
  EXPECT_EQ(wakeUps.count, 0);
  EXPECT_EQ(listener->TakeAll().value().size(), 0u);  // nothing queued, nothing waited for

  for (const char* type : {"a", "b", "c"}) Make(type).Publish();
  EXPECT_EQ(wakeUps.count, 1);
  EXPECT_EQ(Types(listener->TakeAll().value()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(listener->Pending(), 0u);

  Make("d").Publish();
  Make("e").Publish();
  EXPECT_EQ(wakeUps.count, 2);
  // Emptying the queue one event at a time re-arms the wake-up too, but only once it is empty.
  EXPECT_EQ(listener->Receive().value()->Type, "d");
  Make("f").Publish();
  EXPECT_EQ(wakeUps.count, 2);
  EXPECT_EQ(listener->Receive().value()->Type, "e");
  EXPECT_EQ(listener->Receive().value()->Type, "f");
  Make("g").Publish();
  EXPECT_EQ(wakeUps.count, 3);

  listener->Close();
  EXPECT_EQ(wakeUps.count, 4);
  EXPECT_FALSE(listener->TakeAll().has_value());  // how the woken writer learns it is closed
  Make("h").Publish();
  EXPECT_EQ(wakeUps.count, 4);
}

TEST(WakeUp, InstalledWhileEventsWaitOrAfterCloseFiresAtOnce) {
  auto listener = NewListener();
  listener->Listen();
  Make("early").Publish();
  WakeUps wakeUps(listener);
  EXPECT_EQ(wakeUps.count, 1);
  Make("later").Publish();
  EXPECT_EQ(wakeUps.count, 1);
  EXPECT_EQ(Types(listener->TakeAll().value()), (std::vector<std::string>{"early", "later"}));
  listener->Close();

  WakeUps afterClose(listener);
  EXPECT_EQ(afterClose.count, 1);
}

TEST(WakeUp, IsCalledWithoutTheBusLocksSoItMayCloseItsListener) {
  auto listener = NewListener();
  listener->Listen();
  std::size_t pendingSeen = 0;
  // A writer that fails on its first wake-up closes its listener from inside the wake-up;
  // that would deadlock if a lock of the listener or of the registry were still held.
  listener->SetWakeUp([&] {
    if (listener->Closed()) return;
    pendingSeen = listener->Pending();
    listener->Close();
  });
  Make("a").Publish();
  EXPECT_EQ(pendingSeen, 1u);
  EXPECT_TRUE(listener->Closed());
  EXPECT_EQ(ListenerCount(), 0u);
}

TEST(WakeUp, ReleasesWhatItHoldsOnClose) {
  auto listener = NewListener();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  listener->SetWakeUp([held] {});
  held.reset();
  EXPECT_FALSE(watch.expired());
  listener->Close();
  EXPECT_TRUE(watch.expired());  // a writer held by its wake-up is not kept alive
}

// One worker thread standing in for the I/O context: wake-ups post a drain of their listener
// to it, and every listener is served by that one thread.
using Worker = vpnombrix::testing::SerialWorker;

TEST(WakeUp, DrainingFromTheWakeUpUnderConcurrentPublishersLosesAndRepeatsNothing) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 2000;
  constexpr int kTotal = kPublishers * kPerPublisher;
  constexpr std::size_t kListeners = 3;

  struct Stream {
    std::shared_ptr<Listener> listener = NewListener();
    std::vector<EventPtr> received;  // touched by the worker only
    bool closedSeen = false;
  };
  std::vector<Stream> streams(kListeners);
  std::mutex doneMutex;
  std::condition_variable doneCv;
  std::size_t complete = 0;
  Worker worker;
  for (auto& stream : streams) {
    stream.listener->Listen();
    stream.listener->SetWakeUp([&worker, &stream, &doneMutex, &doneCv, &complete] {
      worker.Post([&] {
        auto events = stream.listener->TakeAll();
        if (!events) {
          stream.closedSeen = true;
          return;
        }
        stream.received.insert(stream.received.end(), events->begin(), events->end());
        if (stream.received.size() == static_cast<std::size_t>(kTotal)) {
          std::lock_guard lock(doneMutex);
          ++complete;
          doneCv.notify_all();
        }
      });
    });
  }

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([p] {
      for (int i = 0; i < kPerPublisher; ++i) Make("output", Json{p, i}).Publish();
    });
  }
  for (auto& t : publishers) t.join();
  bool allReceived = false;
  {
    std::unique_lock lock(doneMutex);
    allReceived =
        doneCv.wait_for(lock, std::chrono::seconds(60), [&] { return complete == kListeners; });
  }
  // Closed before any assertion can end the test, as the wake-ups refer to this test's worker.
  for (auto& stream : streams) stream.listener->Close();
  // The drains that the Close wake-ups posted have run once this task runs.
  std::promise<void> flushed;
  worker.Post([&] { flushed.set_value(); });
  flushed.get_future().wait();
  ASSERT_TRUE(allReceived);

  std::set<std::string> firstIds;
  for (const auto& stream : streams) {
    ASSERT_EQ(stream.received.size(), static_cast<std::size_t>(kTotal));
    std::set<std::string> ids;
    std::vector<int> next(kPublishers, 0);
    for (const auto& e : stream.received) {
      ids.insert(e->Id.Str());
      // Each publisher's events arrive in the order it published them.
      Json data = e->Data.ToJson();
      int p = data[0].get<int>();
      ASSERT_EQ(data[1].get<int>(), next[p]) << "publisher " << p;
      ++next[p];
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(next, std::vector<int>(kPublishers, kPerPublisher));
    if (firstIds.empty()) firstIds = ids;
    EXPECT_EQ(ids, firstIds);  // every listener got the same events
    EXPECT_TRUE(stream.closedSeen);
  }
  EXPECT_EQ(ListenerCount(), 0u);
}

TEST(Listen, RacingCloseNeverLeavesAClosedListenerRegistered) {
  constexpr int kRounds = 500;
  constexpr int kListenThreads = 2;
  std::shared_ptr<Listener> listener;
  // Each round: the listen threads register the round's listener over and over (queueing up
  // on the registry's lock, which widens the gap between checking and registering) until they
  // see it closed, while this thread closes it.
  testing::Barrier sync(kListenThreads + 1);
  std::vector<std::thread> listenThreads;
  for (int t = 0; t < kListenThreads; ++t) {
    listenThreads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        sync.ArriveAndWait();  // the round's listener is ready
        while (!listener->Closed()) {
          listener->Listen();
        }
        sync.ArriveAndWait();  // the round is over
      }
    });
  }
  int registeredLeft = 0;
  for (int round = 0; round < kRounds; ++round) {
    listener = NewListener();
    sync.ArriveAndWait();
    listener->Close();
    sync.ArriveAndWait();
    if (ListenerCount() != 0) {
      ++registeredLeft;
      // Unregister the leftover so that later rounds and tests start clean.
      listener->Close();
    }
  }
  for (auto& t : listenThreads) t.join();
  EXPECT_EQ(registeredLeft, 0);
  EXPECT_EQ(ListenerCount(), 0u);
}

TEST(LastAwake, StartsAtProgramStartAndFollowsTheClient) {
  EXPECT_LE(LastAwake(), std::chrono::system_clock::now());
  auto now = std::chrono::system_clock::now();
  SetLastAwake(now);
  EXPECT_EQ(LastAwake(), now);
}

}  // namespace
}  // namespace vpnombrix::event
