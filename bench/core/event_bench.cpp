// Event bus: publish-to-delivery latency and publication throughput with 1, 10 and 100
// listeners, each listener either with a consumer thread of its own (blocking Receive) or
// served by one shared worker thread through wake-ups and TakeAll, as asynchronous writers
// on an I/O context are.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "event/event.hpp"
#include "support/serial_worker.hpp"

// This thread's allocations so far (every operator new of the program is counted).
thread_local long allocations = 0;

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace vpnombrix;
using Clock = std::chrono::steady_clock;

struct Consumers {
  explicit Consumers(int count) {
    for (int i = 0; i < count; ++i) {
      listeners.push_back(event::NewListener());
      listeners.back()->Listen();
    }
  }
  ~Consumers() {
    for (auto& l : listeners) l->Close();
  }
  std::vector<std::shared_ptr<event::Listener>> listeners;
};

// Throughput is measured in batches: each iteration publishes kBatch events and then waits
// until every consumer has taken all of them, so that what is counted was delivered, not only
// queued (a publisher that outruns its consumer would otherwise be measured alone).
constexpr long kBatch = 1000;

// Waits until counter reaches target.
void awaitCount(const std::atomic<long>& counter, long target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// Latency: publish one event and wait until every listener's consumer has taken it.
void BM_PublishToDelivery(benchmark::State& state) {
  Consumers consumers(static_cast<int>(state.range(0)));
  std::atomic<long> taken{0};
  std::vector<std::thread> threads;
  for (auto& l : consumers.listeners) {
    threads.emplace_back([&taken, l] {
      while (l->Receive()) taken.fetch_add(1, std::memory_order_release);
    });
  }
  const long per = static_cast<long>(consumers.listeners.size());
  long expected = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    event::Event{"", "output", event::Json("line"), {}}.Publish();
    expected += per;
    awaitCount(taken, expected);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  for (auto& l : consumers.listeners) l->Close();
  for (auto& t : threads) t.join();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_PublishToDelivery)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Throughput, each listener with a consumer thread of its own that blocks in Receive. Also
// counts the publishing thread's allocations per event beyond those of the event itself (its
// record and its data; the id is kept inside the record): zero is the goal.
void BM_PublishThroughput(benchmark::State& state) {
  Consumers consumers(static_cast<int>(state.range(0)));
  std::atomic<long> taken{0};
  std::vector<std::thread> threads;
  for (auto& l : consumers.listeners) {
    threads.emplace_back([&taken, l] {
      while (l->Receive()) taken.fetch_add(1, std::memory_order_release);
    });
  }
  const long per = static_cast<long>(consumers.listeners.size());
  // An event's own allocations: its data, and its record when published.
  const long before = allocations;
  { event::Json line("line"); }
  const long ownData = allocations - before;
  constexpr long kOwnRecord = 1;
  long extra = 0;
  long expected = 0;
  for (auto _ : state) {
    for (long i = 0; i < kBatch; ++i) {
      const long start = allocations;
      event::Event{"", "output", event::Json("line"), {}}.Publish();
      extra += allocations - start - ownData - kOwnRecord;
    }
    expected += kBatch * per;
    awaitCount(taken, expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["extra_allocs_per_event"] =
      static_cast<double>(extra) / static_cast<double>(state.iterations() * kBatch);
  for (auto& l : consumers.listeners) l->Close();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_PublishThroughput)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// The floor for the bus at one listener: a plain queue (mutex, condition variable, deque) of
// shared records between this thread and one consumer thread that takes them one at a time,
// measured in the same batches.
void BM_PlainQueueThroughput(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool closed = false;
  std::atomic<long> taken{0};
  std::thread consumer([&] {
    std::unique_lock lock(mutex);
    while (true) {
      ready.wait(lock, [&] { return closed || !queue.empty(); });
      if (closed) return;
      auto item = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      item.reset();
      taken.fetch_add(1, std::memory_order_release);
      lock.lock();
    }
  });
  long expected = 0;
  for (auto _ : state) {
    for (long i = 0; i < kBatch; ++i) {
      auto item = std::make_shared<const std::string>("line");
      {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(item));
      }
      ready.notify_one();
    }
    expected += kBatch;
    awaitCount(taken, expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  {
    std::lock_guard lock(mutex);
    closed = true;
  }
  ready.notify_one();
  consumer.join();
}
BENCHMARK(BM_PlainQueueThroughput)->UseRealTime();

// One worker thread standing in for an I/O context: wake-ups post drains to it.
using Worker = vpnombrix::testing::SerialWorker;

// Every listener's wake-up posts a drain of its queue to the one worker, which counts what it
// takes.
void DrainOnWorker(Consumers& consumers, Worker& worker, std::atomic<long>& taken) {
  for (auto& l : consumers.listeners) {
    std::weak_ptr<event::Listener> weak = l;
    l->SetWakeUp([&worker, &taken, weak] {
      worker.Post([&taken, weak] {
        auto listener = weak.lock();
        if (!listener) return;
        if (auto events = listener->TakeAll()) {
          taken.fetch_add(static_cast<long>(events->size()), std::memory_order_release);
        }
      });
    });
  }
}

// Latency: publish one event and wait until the worker has drained it from every listener.
void BM_PublishToDrain(benchmark::State& state) {
  // Declared first: the worker's last drains may still count after the listeners are closed.
  std::atomic<long> taken{0};
  Worker worker;
  Consumers consumers(static_cast<int>(state.range(0)));
  DrainOnWorker(consumers, worker, taken);
  const long per = static_cast<long>(consumers.listeners.size());
  long expected = 0;
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    event::Event{"", "output", event::Json("line"), {}}.Publish();
    expected += per;
    awaitCount(taken, expected);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  for (auto& l : consumers.listeners) l->Close();
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_PublishToDrain)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Throughput with the one worker draining every listener (the event stream's writers' way),
// in the same batches as above.
void BM_PublishThroughputDrained(benchmark::State& state) {
  // Declared first: the worker's last drains may still count after the listeners are closed.
  std::atomic<long> taken{0};
  Worker worker;
  Consumers consumers(static_cast<int>(state.range(0)));
  DrainOnWorker(consumers, worker, taken);
  const long per = static_cast<long>(consumers.listeners.size());
  long expected = 0;
  for (auto _ : state) {
    for (long i = 0; i < kBatch; ++i) event::Event{"", "output", event::Json("line"), {}}.Publish();
    expected += kBatch * per;
    awaitCount(taken, expected);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (auto& l : consumers.listeners) l->Close();
}
BENCHMARK(BM_PublishThroughputDrained)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace
