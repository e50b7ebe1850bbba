#pragma once
// The service object handed to the service wrapper, and the start-up and shutdown sequence
// (`run`) that brings up the logger, the access key, the control API and its server, then waits
// for an interrupt or terminate signal to take everything down in order.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/service.hpp"
#include "settings/settings.hpp"
#include "service/options.hpp"

namespace vpnombrix::service {

// Seams for the watchers, which later work brings; main fills them in.
// An empty hook is skipped.
struct LifecycleHooks {
  // Started as a task of its own first thing in run: the profile watcher.
  std::function<void()> profileWatcher;
  // Starts the wake watchers and returns (after the routes are registered).
  std::function<void()> startWatch;
};

class Svc final : public platform::ServiceProgram {
 public:
  Svc(Options options, LifecycleHooks hooks);

  // Launches run as a task and returns at once.
  std::error_code Start() override;
  // Returns at once; the orderly shutdown happens in run on a signal.
  std::error_code Stop() override;

  // After the wrapper's Run has returned because of a signal: waits (up to limit) for run's
  // shutdown sequence to finish when run had reached serving. Returns at once otherwise.
  void WaitForShutdown(std::chrono::milliseconds limit);

 private:
  void run();
  void runSteps();

  Options options_;
  LifecycleHooks hooks_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool serving_ = false;
  bool finished_ = false;
};

// The self-test: checks for a Windows tool and connects to the deployment's self-test
// addresses, logging one line per check. Runs once as a task of its own.
void testThings(const settings::Deployment& deployment);

}  // namespace vpnombrix::service
