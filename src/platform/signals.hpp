#pragma once
// Notification of the interrupt and terminate signals to any number of waiters.
// InstallSignalHandling must be called by main before it starts any thread, so that every
// thread inherits the blocked signal mask and one watcher thread receives the signals.

#include <chrono>
#include <memory>
#include <optional>

namespace vpnombrix::platform {

enum class Signal { Interrupt, Terminate };

void InstallSignalHandling();

// One subscriber: receives every signal that arrives after it was created, up to capacity
// pending ones (later ones are dropped while the queue is full).
class SignalSubscription {
 public:
  explicit SignalSubscription(std::size_t capacity = 2);
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  Signal Wait();
  std::optional<Signal> WaitFor(std::chrono::milliseconds timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vpnombrix::platform
