#pragma once
// The service object handed to the service wrapper, and the start-up and shutdown sequence
// (`run`) that builds the application root, brings up the access key, the control API and its
// server, then waits for an interrupt or terminate signal to take everything down in order.
//
// Svc owns the root and the thread of run; main's thread joins that thread (Finish) once the
// wrapper's Run has returned, so that nothing of the service outlives main.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/service.hpp"
#include "platform/signals.hpp"
#include "service/app.hpp"
#include "service/options.hpp"

namespace vpnombrix::service {

// The watchers, which main hands in. Each gets the root, whose task group it runs in. An empty
// hook is skipped.
struct LifecycleHooks {
  // Run as a task of the group first thing once the root is built: the profile watcher.
  std::function<void(App&)> profileWatcher;
  // Starts the wake watchers (as tasks of the group) and returns, after the routes are
  // registered.
  std::function<void(App&)> startWatch;
};

class Svc final : public platform::ServiceProgram {
 public:
  Svc(Options options, LifecycleHooks hooks);
  // Finishes, then lets go of the root.
  ~Svc() override;
  Svc(const Svc&) = delete;
  Svc& operator=(const Svc&) = delete;

  // Launches run on a thread of its own and returns at once.
  std::error_code Start() override;
  // Returns at once; the orderly shutdown happens in run on a signal.
  std::error_code Stop() override;

  // After the wrapper's Run has returned: ends run's wait when no signal ended it (a stop
  // request of the service manager), joins run's thread, and shuts the root down when run did
  // not get that far (it ended early, before serving). Returns whether every task of the
  // service ended in time. Later calls only repeat the answer.
  bool Finish();

 private:
  void run();
  void runSteps();
  // Waits for an interrupt or terminate signal, or for Finish; nothing for the latter.
  std::optional<platform::Signal> waitForEnd(platform::SignalSubscription& signals);
  bool stopRequested();

  const Options options_;
  const LifecycleHooks hooks_;
  std::unique_ptr<App> app_;
  std::thread run_;
  std::mutex mutex_;
  bool stopRequested_ = false;
  std::optional<bool> finished_;
};

}  // namespace vpnombrix::service
