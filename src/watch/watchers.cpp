#include "watch/watchers.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "event/event.hpp"
#include "killswitch/manager.hpp"
#include "logger/logger.hpp"
#include "profile/profile.hpp"
#include "profile/registry.hpp"
#include "provider/client.hpp"
#include "provider/records.hpp"

namespace vpnombrix::watch {
namespace {

using namespace std::chrono_literals;

// A pass whose sleep overran its start by more than this was a sleep of the machine.
constexpr auto kWakeOverrun = 10s;
// Sightings of one wake-up by both watchers within this count once.
constexpr auto kWakeDistance = 5s;
// At most one warning in this time.
constexpr auto kWarningDistance = 60s;
// A lookup that keeps failing in the same state is logged at most this often.
constexpr auto kLookupFailureLogDistance = 60s;

class RealClock final : public Clock {
 public:
  explicit RealClock(std::shared_ptr<tasks::TaskGroup> tasks) : tasks_(std::move(tasks)) {}
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::now();
  }
  bool Sleep(std::chrono::nanoseconds wait) override {
    return tasks_->SleepUnlessStopping(std::chrono::ceil<std::chrono::milliseconds>(wait));
  }

 private:
  const std::shared_ptr<tasks::TaskGroup> tasks_;
};

std::string readableTime(std::chrono::system_clock::time_point time) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                     std::chrono::time_point_cast<std::chrono::microseconds>(time));
}

}  // namespace

std::shared_ptr<Clock> SystemClock(std::shared_ptr<tasks::TaskGroup> tasks) {
  return std::make_shared<RealClock>(std::move(tasks));
}

bool WakeState::Observe(std::chrono::system_clock::time_point passStart,
                        std::chrono::system_clock::time_point passEnd) {
  if (passEnd - passStart <= kWakeOverrun) return false;
  bool newWake = false;
  std::chrono::system_clock::time_point wake;
  {
    std::lock_guard lock(wakeLock_);
    if (passEnd - wake_ > kWakeDistance) {
      wake_ = passEnd;
      newWake = true;
    }
    wake = wake_;
  }
  if (!newWake) return false;
  std::chrono::system_clock::time_point lastRestart;
  {
    std::lock_guard lock(restartLock_);
    if (passEnd - lastRestart_ <= kWarningDistance) return false;
    lastRestart_ = passEnd;
    lastRestart = lastRestart_;
  }
  logger::Warning(fmt::format("watch: Wakeup restarting... CurTime: {} SinceWake: {} LastRestart: {}",
                              readableTime(passStart),
                              logger::Value::FormatDuration(passEnd - wake),
                              readableTime(lastRestart)));
  return true;
}

void WakeWatch(WakeState& state, Clock& clock, std::chrono::milliseconds delay) {
  const auto passSleep = delay + 1s;
  for (;;) {
    auto curTime = clock.Now();
    if (!clock.Sleep(passSleep)) return;
    state.Observe(curTime, clock.Now());
  }
}

void StartWatch(const std::shared_ptr<tasks::TaskGroup>& tasks, std::shared_ptr<Clock> clock) {
  auto state = std::make_shared<WakeState>(clock->Now());
  for (auto delay : {10ms, 100ms}) {
    tasks->Spawn("watch: Panic", [state, clock, delay] { WakeWatch(*state, *clock, delay); });
  }
}

Ticker::Ticker(Clock& clock, std::chrono::nanoseconds period) : clock_(clock), period_(period) {}

bool Ticker::Next() {
  auto now = clock_.Steady();
  if (!started_) {
    started_ = true;
    next_ = now + period_;
  }
  if (now < next_) {
    if (!clock_.Sleep(next_ - now)) return false;
    next_ += period_;
    return true;
  }
  // The ticks due since next_ fell while the last one was handled: the first of them is
  // taken now, the others are dropped, and the ticks go on at the period after the last due.
  if (!clock_.Sleep(std::chrono::nanoseconds(0))) return false;
  next_ += ((now - next_) / period_ + 1) * period_;
  return true;
}

ProfileWatcher::ProfileWatcher(std::shared_ptr<api::Services> services,
                               std::shared_ptr<Clock> clock)
    : services_(std::move(services)), clock_(std::move(clock)) {}

void ProfileWatcher::Run() {
  Ticker ticker(*clock_, services_->Timings().profileWatchPeriod);
  while (ticker.Next()) Tick();
}

void ProfileWatcher::Tick() {
  api::Services& sv = *services_;
  const std::string state = sv.Profiles()->GetOmbrixStatus();
  if (state == sv.lastState.Get()) return;

  // A retry of an announcement whose lookup failed less than a minute ago in this state is
  // tried again on every tick, kill switch step included, but its lines (this watcher's, the
  // kill switch's and the provider client's) are written only with the next failure logged
  // after that minute, or with its success.
  const bool quietRetry = state == failedState_ && failureLogged_ &&
                          clock_->Steady() - *failureLogged_ < kLookupFailureLogDistance;
  std::optional<logger::ThreadMute> mute;
  if (quietRetry) mute.emplace();

  if (sv.killswitchEnabled.load()) {
    logger::Debug("OS: windows and KS enabled");
    // The kill switch logs its own failures.
    if (state == profile::kConnected) {
      (void)sv.KillswitchManager->Disable(false);
    } else if (state == profile::kDisconnected) {
      (void)sv.KillswitchManager->Enable(sv.ServerIPs.Get(), false, false);
    }
  }

  logger::Info("State changed", {{"state", state}});
  event::Event ev;
  ev.Type = "state";
  ev.Data = event::Json(state);
  if (state == profile::kConnected || state == profile::kDisconnected) {
    logger::Info("Getting whois information");
    auto whois = sv.ombrixCli->Location();
    if (!whois) {
      if (!quietRetry) {
        failedState_ = state;
        failureLogged_ = clock_->Steady();
        logger::Error("Watcher: whois issue", {{"error", whois.error()}});
      }
      return;
    }
    mute.reset();
    if (quietRetry) logger::Info("State changed", {{"state", state}});
    logger::Info("Got whois information: " + whois->IP + " " + whois->Country);
    ev.Location = provider::ToJson(*whois);
  }
  failedState_.clear();
  failureLogged_.reset();
  std::move(ev).Publish();
  sv.lastState.Set(state);
}

}  // namespace vpnombrix::watch
