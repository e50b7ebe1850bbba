// The subscriptions to interrupt and terminate, shared by both backends: a backend receives the
// signal its own way and hands it to detail::DeliverSignal.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "platform/signal_hub.hpp"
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

// Never destroyed: a signal may still arrive while the process exits.
Hub& theHub() {
  static auto* hub = new Hub;
  return *hub;
}

}  // namespace

void detail::DeliverSignal(Signal signal) {
  std::lock_guard lock(theHub().mutex);
  for (const auto& state : theHub().subscribers) {
    std::lock_guard inner(state->mutex);
    if (state->pending.size() < state->capacity) state->pending.push_back(signal);
    state->cv.notify_all();
  }
}

SignalSubscription::SignalSubscription(std::size_t capacity) : state_(std::make_shared<State>()) {
  state_->capacity = capacity;
  std::lock_guard lock(theHub().mutex);
  theHub().subscribers.insert(state_);
}

SignalSubscription::~SignalSubscription() {
  std::lock_guard lock(theHub().mutex);
  theHub().subscribers.erase(state_);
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
