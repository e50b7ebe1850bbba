// Interrupt and terminate signals: blocked in every thread, received by one watcher thread
// with sigwait and fanned out to the subscribers.
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/signals.hpp"

namespace vpnombrix::platform {

struct SignalSubscription::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Signal> pending;
  std::size_t capacity = 2;
};

namespace {

struct Hub {
  std::mutex mutex;
  std::set<std::shared_ptr<SignalSubscription::State>> subscribers;
};

// Never destroyed: the signal thread may still deliver while the process exits.
Hub& TheHub() {
  static auto* hub = new Hub;
  return *hub;
}

void Broadcast(Signal signal) {
  std::lock_guard lock(TheHub().mutex);
  for (const auto& state : TheHub().subscribers) {
    std::lock_guard inner(state->mutex);
    if (state->pending.size() < state->capacity) state->pending.push_back(signal);
    state->cv.notify_all();
  }
}

}  // namespace

void InstallSignalHandling() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that drops its connection must never end the process.
    signal(SIGPIPE, SIG_IGN);
    std::thread([set] {
      for (;;) {
        int number = 0;
        if (sigwait(&set, &number) != 0) continue;
        Broadcast(number == SIGINT ? Signal::Interrupt : Signal::Terminate);
      }
    }).detach();
  });
}

SignalSubscription::SignalSubscription(std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  std::lock_guard lock(TheHub().mutex);
  TheHub().subscribers.insert(state_);
}

SignalSubscription::~SignalSubscription() {
  std::lock_guard lock(TheHub().mutex);
  TheHub().subscribers.erase(state_);
}

Signal SignalSubscription::Wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return !state_->pending.empty(); });
  Signal s = state_->pending.front();
  state_->pending.pop_front();
  return s;
}

std::optional<Signal> SignalSubscription::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  if (!state_->cv.wait_for(lock, timeout, [&] { return !state_->pending.empty(); })) {
    return std::nullopt;
  }
  Signal s = state_->pending.front();
  state_->pending.pop_front();
  return s;
}

}  // namespace vpnombrix::platform
