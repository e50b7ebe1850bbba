#pragma once
// The service's own watchers: two wake watchers that notice the machine coming back from sleep
// and log it, and the profile watcher that follows the summary connection state of the profiles:
// on every change it switches the kill switch between its connected and disconnected modes (when
// the client enabled it), looks up the machine's location with the provider, and announces the
// new state to the client as a "state" event.
//
// Each runs as a task of the service's task group until the group is asked to stop. Time and
// sleeping come from a Clock, so that tests can simulate a sleep of the machine or a slow tick.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/services.hpp"
#include "tasks/task_group.hpp"

namespace vpnombrix::watch {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock: it goes on while the machine sleeps, which is what the wake watchers look
  // for (a monotonic clock may stand still during a suspend).
  virtual std::chrono::system_clock::time_point Now() = 0;
  // The monotonic clock that paces the profile watcher's ticks.
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  // Sleeps for wait, or less when the service is asked to stop; false when it was.
  virtual bool Sleep(std::chrono::nanoseconds wait) = 0;
};

// The real clocks, sleeping on the group (so a shutdown wakes the sleeper).
std::shared_ptr<Clock> SystemClock(std::shared_ptr<tasks::TaskGroup> tasks);

// The state the two wake watchers share: when the last wake-up was recognised and when the last
// warning was logged, each under a lock of its own (never held together).
class WakeState {
 public:
  explicit WakeState(std::chrono::system_clock::time_point start) : wake_(start), lastRestart_(start) {}

  // One pass of a wake watcher that began at passStart and whose sleep ended at passEnd: a
  // pass that took more than 10 s is a wake-up, counted when more than 5 s have passed since
  // the last one; a counted wake-up logs the warning "watch: Wakeup restarting..." when more
  // than 60 s have passed since the last warning. Returns whether it logged.
  bool Observe(std::chrono::system_clock::time_point passStart,
               std::chrono::system_clock::time_point passEnd);

 private:
  std::mutex wakeLock_;
  std::chrono::system_clock::time_point wake_;
  std::mutex restartLock_;
  std::chrono::system_clock::time_point lastRestart_;
};

// One wake watcher: passes of delay plus 1 s of sleep, each observed, until the clock's sleep
// reports a stop.
void WakeWatch(WakeState& state, Clock& clock, std::chrono::milliseconds delay);

// Starts the two wake watchers (delays of 10 ms and 100 ms) as tasks of tasks and returns.
void StartWatch(const std::shared_ptr<tasks::TaskGroup>& tasks, std::shared_ptr<Clock> clock);

// Ticks every period on the monotonic clock. While a tick is handled, at most one further tick
// waits: it follows at once, and the others that fall due meanwhile are dropped.
class Ticker {
 public:
  Ticker(Clock& clock, std::chrono::nanoseconds period);
  // Waits for the next tick; false when the clock's sleep reports a stop.
  bool Next();

 private:
  Clock& clock_;
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  bool started_ = false;
};

class ProfileWatcher {
 public:
  ProfileWatcher(std::shared_ptr<api::Services> services, std::shared_ptr<Clock> clock);

  // One tick: when the summary state differs from the one last announced, follows it with the
  // kill switch, looks the location up for "connected" and "disconnected" (a failed lookup holds
  // the announcement back until a later tick), publishes the "state" event and remembers the
  // state as announced.
  void Tick();
  // Ticks every profile-watch period of the timings until the service stops.
  void Run();

 private:
  const std::shared_ptr<api::Services> services_;
  const std::shared_ptr<Clock> clock_;
  // The state whose lookup failure was logged last, and when: retries within a minute of it
  // are not logged.
  std::string failedState_;
  std::optional<std::chrono::steady_clock::time_point> failureLogged_;
};

}  // namespace vpnombrix::watch
