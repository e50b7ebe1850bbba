// Event bus: publish-to-delivery latency and publication throughput with 1, 10 and 100
// listeners, each listener either with a consumer thread of its own (blocking Receive) or
// served by one shared worker thread through wake-ups and TakeAll, as asynchronous writers
// on an I/O context are.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "event/event.hpp"
#include "support/serial_worker.hpp"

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
    while (taken.load(std::memory_order_acquire) < expected) std::this_thread::yield();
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

// Throughput: events published per second while every consumer keeps up.
void BM_PublishThroughput(benchmark::State& state) {
  Consumers consumers(static_cast<int>(state.range(0)));
  std::vector<std::thread> threads;
  for (auto& l : consumers.listeners) {
    threads.emplace_back([l] {
      while (l->Receive()) {
      }
    });
  }
  for (auto _ : state) event::Event{"", "output", event::Json("line"), {}}.Publish();
  state.SetItemsProcessed(state.iterations());
  for (auto& l : consumers.listeners) l->Close();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_PublishThroughput)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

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
    while (taken.load(std::memory_order_acquire) < expected) std::this_thread::yield();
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

// Throughput: events published per second while the one worker drains every listener.
void BM_PublishThroughputDrained(benchmark::State& state) {
  // Declared first: the worker's last drains may still count after the listeners are closed.
  std::atomic<long> taken{0};
  Worker worker;
  Consumers consumers(static_cast<int>(state.range(0)));
  DrainOnWorker(consumers, worker, taken);
  for (auto _ : state) event::Event{"", "output", event::Json("line"), {}}.Publish();
  state.SetItemsProcessed(state.iterations());
  // Publication outruns the worker; what the bench measures ends when publishing stops, and
  // the queued rest is dropped by closing.
  for (auto& l : consumers.listeners) l->Close();
}
BENCHMARK(BM_PublishThroughputDrained)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace
