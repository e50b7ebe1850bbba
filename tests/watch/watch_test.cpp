// The watchers with a clock of the test's own: the wake-up rules over simulated sleeps, the
// ticks of the profile watcher, and the profile watcher's ticks against the provider stand-in
// and a kill switch whose "cmd.exe" is a fake tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "../killswitch/machine.hpp"
#include "api/services_fixture.hpp"
#include "event/event.hpp"
#include "fixture.hpp"
#include "profile/profile.hpp"
#include "watch/watchers.hpp"

namespace vpnombrix::watch {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Time that moves only when the watcher sleeps (by what it asked for, plus an overrun the test
// scripts for that sleep) or when the test moves it; after a given number of sleeps it reports
// a stop.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int sleeps = 1 << 30) : sleepsLeft_(sleeps) {}

  system_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  steady_clock::time_point Steady() override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  bool Sleep(std::chrono::nanoseconds wait) override {
    std::lock_guard lock(mutex_);
    if (sleepsLeft_-- <= 0) return false;
    sleeps_.push_back(wait);
    std::chrono::nanoseconds overrun{0};
    if (!overruns_.empty()) {
      overrun = overruns_.front();
      overruns_.pop_front();
    }
    // A sleeping machine stops the monotonic clock, not the wall clock.
    wall_ += std::chrono::duration_cast<system_clock::duration>(wait + overrun);
    steady_ += wait;
    return true;
  }

  // The overruns of the next sleeps, in order.
  void Overrun(std::vector<std::chrono::nanoseconds> overruns) {
    std::lock_guard lock(mutex_);
    overruns_.assign(overruns.begin(), overruns.end());
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<system_clock::duration>(d);
    steady_ += d;
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  system_clock::time_point wall_ = system_clock::time_point{} + 1000h;
  steady_clock::time_point steady_ = steady_clock::time_point{} + 1000h;
  int sleepsLeft_;
  std::deque<std::chrono::nanoseconds> overruns_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

constexpr const char* kWakeWarning = "watch: Wakeup restarting...";

std::size_t wakeWarnings(const testing::LogCapture& log) {
  auto messages = log.Messages();
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](auto& m) {
    return m.starts_with(kWakeWarning);
  }));
}

TEST(WakeWatchTest, ALongSleepIsOneWarningAndAnotherWithinAMinuteIsNone) {
  testing::LogCapture log;
  const auto start = system_clock::time_point{} + 1000h;
  WakeState state(start);
  struct Case {
    const char* what;
    std::chrono::seconds passStart;  // since start
    std::chrono::milliseconds took;
    bool warns;
  };
  // A machine that sleeps for 10 minutes is seen by both watchers; another sleep 30 s later is
  // counted as a wake-up but logs nothing; a pass just past 10 s after a minute does.
  const Case cases[] = {
      {"a pass of exactly 10 s is no wake-up", 100s, 10s, false},
      {"10 minutes asleep", 200s, 600'000ms, true},
      {"the other watcher's sighting of the same wake-up", 200s, 600'050ms, false},
      {"a second wake-up 30 s later", 830s, 11s, false},
      {"a wake-up more than a minute after the warning", 900s, 10'001ms, true},
  };
  for (const auto& c : cases) {
    const auto before = wakeWarnings(log);
    const auto passStart = start + c.passStart;
    EXPECT_EQ(state.Observe(passStart, passStart + c.took), c.warns) << c.what;
    EXPECT_EQ(wakeWarnings(log), before + (c.warns ? 1 : 0)) << c.what;
  }
  auto warnings = log.Entries();
  auto first = std::find_if(warnings.begin(), warnings.end(),
                            [](auto& e) { return e.message.starts_with(kWakeWarning); });
  ASSERT_NE(first, warnings.end());
  EXPECT_EQ(first->level, logger::Level::Warning);
  EXPECT_NE(first->message.find("CurTime: "), std::string::npos) << first->message;
  EXPECT_NE(first->message.find(" SinceWake: 0s LastRestart: "), std::string::npos)
      << first->message;
}

TEST(WakeWatchTest, WatchersSleepTheirDelayPlusASecondAndEndOnStop) {
  testing::LogCapture log;
  FakeClock clock(4);
  WakeState state(clock.Now());
  // The third pass overruns by 10 minutes: the machine slept.
  clock.Overrun({0s, 0s, 600s, 0s});
  WakeWatch(state, clock, 100ms);
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(4, 1100ms));
  EXPECT_EQ(wakeWarnings(log), 1u);
}

TEST(WakeWatchTest, StartWatchRunsTwoWatchersThatEndWithTheGroup) {
  auto tasks = tasks::TaskGroup::Make();
  StartWatch(tasks, SystemClock(tasks));
  EXPECT_EQ(tasks->Running(), 2);
  tasks->RequestStop();
  EXPECT_TRUE(tasks->Wait(steady_clock::now() + 5s));
}

TEST(TickerTest, TicksEveryPeriodAndDropsTheTicksMissedWhileHandlingButOne) {
  FakeClock clock;
  const auto start = clock.Steady();
  Ticker ticker(clock, 300ms);
  std::vector<std::chrono::milliseconds> ticks;
  auto tick = [&] {
    EXPECT_TRUE(ticker.Next());
    ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start));
  };
  tick();  // 300
  tick();  // 600
  clock.Advance(1000ms);  // handling until 1600: ticks at 900, 1200 and 1500 fell due
  tick();  // one of them waited: at once
  tick();  // the others were dropped: the next is at 1800
  clock.Advance(100ms);  // a short handling changes nothing
  tick();  // 2100
  EXPECT_EQ(ticks, (std::vector<std::chrono::milliseconds>{300ms, 600ms, 1600ms, 1800ms, 2100ms}));

  FakeClock stopped(0);
  Ticker ended(stopped, 300ms);
  EXPECT_FALSE(ended.Next());
}

// The profile watcher over the real parts: the provider stand-in plays the provider's API
// (or answers 500 while it is "down"), the kill switch runs a fake "cmd.exe", and a listener
// collects what is published.
class ProfileWatcherTest : public ::testing::Test {
 protected:
  ProfileWatcherTest() {
    methods_.clientKey = testing::kClientKey;
    listener_->Listen();
  }
  ~ProfileWatcherTest() override {
    // The registry and its profiles hold each other until a profile leaves it.
    if (profile_) services_->Profiles()->Remove(*profile_);
    listener_->Close();
    tasks_->RequestStop();
    tasks_->Wait(steady_clock::now() + 10s);
  }

  static settings::Timings timings() {
    settings::Timings t;
    t.providerSecond = 100ms;
    return t;
  }

  // A profile in the registry with the status given.
  void setStatus(std::string_view status) {
    if (!profile_) {
      profile::Profile::Fields fields;
      fields.Id = "p1";
      profile_ = profile::Profile::New(services_->Profiles(), fields);
      services_->Profiles()->Register(profile_);
    }
    profile_->SetStatus(status);
  }

  // The events published since the last call, as their JSON.
  std::vector<event::Json> published() {
    std::vector<event::Json> out;
    if (auto events = listener_->TakeAll()) {
      for (const auto& e : *events) out.push_back(e->ToJson());
    }
    return out;
  }
  std::size_t lookups() const { return standIn_->Requests().size(); }
  std::size_t logged(const std::string& message) const { return machine_.Log().With(message).size(); }

  // The "cmd.exe" command texts since the last call.
  std::vector<std::string> newSteps() {
    auto steps = machine_.Steps();
    std::vector<std::string> fresh(steps.begin() + static_cast<std::ptrdiff_t>(seen_), steps.end());
    seen_ = steps.size();
    return fresh;
  }

  killswitch::testing::Machine machine_;
  testing::ProviderMethods methods_;
  std::atomic<bool> down_{false};
  std::unique_ptr<testing::ProviderStandIn> standIn_ =
      testing::StandIn([this](const testing::ProviderRequest& request) {
        return down_ ? testing::ProviderReply{.status = 500} : methods_(request);
      });
  std::shared_ptr<tasks::TaskGroup> tasks_ = tasks::TaskGroup::Make();
  std::shared_ptr<api::Services> services_ = testing::NewServices(
      utils::Locations::Make(false), timings(),
      std::make_shared<const settings::Deployment>(testing::StandInDeployment(standIn_->Address())),
      tasks_);
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ProfileWatcher watcher_{services_, clock_};
  std::shared_ptr<event::Listener> listener_ = event::NewListener();
  std::shared_ptr<profile::Profile> profile_;
  std::size_t seen_ = 0;
};

TEST_F(ProfileWatcherTest, AnnouncesEachNewStateOnceLookingUpTheLocationWhenSettled) {
  // The first tick: "disconnected" (no profile), with the location.
  watcher_.Tick();
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "state");
  EXPECT_EQ(events[0]["data"], "disconnected");
  EXPECT_EQ(events[0]["location"]["ip"], "127.0.0.77");
  EXPECT_EQ(events[0]["location"]["country"], "Germany");
  EXPECT_EQ(services_->lastState.Get(), "disconnected");
  EXPECT_EQ(lookups(), 1u);
  EXPECT_EQ(logged("Got whois information: 127.0.0.77 Germany"), 1u);
  auto changed = machine_.Log().With("State changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(testing::LogCapture::FieldText(changed[0], "state"), "disconnected");

  // Nothing changed: nothing announced, nothing looked up.
  watcher_.Tick();
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(lookups(), 1u);

  // "connecting": announced without a location and without a lookup.
  setStatus(profile::kConnecting);
  watcher_.Tick();
  events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], "connecting");
  EXPECT_FALSE(events[0].contains("location"));
  EXPECT_EQ(lookups(), 1u);

  setStatus(profile::kConnected);
  watcher_.Tick();
  events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], "connected");
  EXPECT_TRUE(events[0].contains("location"));
  EXPECT_EQ(lookups(), 2u);

  // The client's "/state" clears the state: the same state is announced again, looked up anew.
  EXPECT_TRUE(services_->lastState.ClearUnless("disconnected"));
  watcher_.Tick();
  events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], "connected");
  EXPECT_EQ(lookups(), 3u);
  // The kill switch was not enabled by the client: it was never touched.
  EXPECT_TRUE(newSteps().empty());
}

TEST_F(ProfileWatcherTest, FollowsTheConnectionWithTheKillSwitchWhenTheClientEnabledIt) {
  constexpr const char* kBlock =
      "netsh advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound";
  constexpr const char* kUnblock =
      "netsh advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
  ASSERT_TRUE(services_->KillswitchManager->Enable({"10.8.0.1"}, false, true));
  services_->ServerIPs.Set({"10.8.0.1"});
  services_->killswitchEnabled = true;
  newSteps();

  watcher_.Tick();  // "disconnected": blocked again
  EXPECT_EQ(newSteps(), std::vector<std::string>{kBlock});
  EXPECT_EQ(logged("OS: windows and KS enabled"), 1u);
  setStatus(profile::kConnecting);
  watcher_.Tick();  // neither mode
  EXPECT_TRUE(newSteps().empty());
  setStatus(profile::kConnected);
  watcher_.Tick();
  EXPECT_EQ(newSteps(), std::vector<std::string>{kUnblock});
  setStatus(profile::kDisconnected);
  watcher_.Tick();
  EXPECT_EQ(newSteps(), std::vector<std::string>{kBlock});

  // The client turned it off: the next change leaves the firewall alone.
  services_->killswitchEnabled = false;
  setStatus(profile::kConnected);
  watcher_.Tick();
  EXPECT_TRUE(newSteps().empty());
  EXPECT_EQ(published().size(), 5u);
}

TEST_F(ProfileWatcherTest, AFailedLookupHoldsTheAnnouncementBackAndIsRetriedEveryTickLoggedOnceAMinute) {
  ASSERT_TRUE(services_->KillswitchManager->Enable({}, false, true));
  services_->killswitchEnabled = true;
  newSteps();
  down_ = true;
  for (int i = 0; i < 5; ++i) {
    watcher_.Tick();
    clock_->Advance(300ms);
  }
  // Tried on every tick, kill switch step included, but nothing announced and the failure
  // logged once.
  EXPECT_EQ(lookups(), 5u);
  EXPECT_EQ(newSteps().size(), 5u);
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(services_->lastState.Get(), "");
  EXPECT_EQ(logged("Watcher: whois issue"), 1u);
  EXPECT_EQ(logged("State changed"), 1u);

  // A minute later the failure is logged again.
  clock_->Advance(60s);
  watcher_.Tick();
  EXPECT_EQ(logged("Watcher: whois issue"), 2u);

  // The provider is back: the state is announced with its location.
  down_ = false;
  watcher_.Tick();
  auto events = published();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"], "disconnected");
  EXPECT_TRUE(events[0].contains("location"));
  EXPECT_EQ(services_->lastState.Get(), "disconnected");
  EXPECT_EQ(logged("State changed"), 3u);

  // A later failure in another state is logged at once.
  down_ = true;
  setStatus(profile::kConnected);
  watcher_.Tick();
  EXPECT_EQ(logged("Watcher: whois issue"), 3u);
}

TEST_F(ProfileWatcherTest, RunAnnouncesOnTheFirstTickAndEndsWhenTheServiceStops) {
  ProfileWatcher running(services_, SystemClock(tasks_));
  tasks_->Spawn("main: Profile Watcher Panic", [&running] { running.Run(); });
  auto event = listener_->ReceiveFor(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)->ToJson()["data"], "disconnected");
  tasks_->RequestStop();
  EXPECT_TRUE(tasks_->Wait(steady_clock::now() + 5s));
}

}  // namespace
}  // namespace vpnombrix::watch
