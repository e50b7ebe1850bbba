// The output rules of an OpenVPN run: forwarding, restart counting, the progress rules and
// their events, the give-up rule, the inactivity and address-failure restarts, the
// authentication-error quiet time and the clean-up of a run. The process lifecycle is a fake
// that records its calls and, like the real one, announces a stop.

#include "profile/output.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "support/named_case.hpp"

namespace vpnombrix::profile {
namespace {

using namespace std::chrono_literals;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::NamedCase;
using Strings = std::vector<std::string>;

// An event as "type", "type id" (profile data) or "output" (the line is checked on its own).
std::string Describe(const event::EventPtr& e) {
  auto data = e->Data.ToJson();
  if (data.is_null() || data.contains("output")) return e->Type;
  return e->Type + " " + data.at("id").get<std::string>();
}

// Stands in for the process lifecycle. Stop does to the profile what the real Stop does to a
// launched run ("disconnecting", `stop`, the update when notified); with exitOnStop the
// process "exits" at once and the run is cleared up, as the exit watcher would.
struct FakeLifecycle {
  std::mutex mutex;
  Strings calls;
  std::vector<ProfilePtr> started;
  // Registered profiles when each Start was called.
  std::vector<std::size_t> registeredAtStart;
  bool exitOnStop = false;
  bool stopFails = false;
  bool startFails = false;
  std::function<void()> onFlush;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  Strings Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

  Lifecycle Make() {
    Lifecycle lifecycle;
    lifecycle.Stop = [this](const ProfilePtr& p, bool notify) -> errortypes::Result<> {
      record(fmt::format("stop {} {}", p->Id(), notify));
      if (stopFails) return errortypes::Fail(std::make_shared<ExecError>("kill failed"));
      event::Event disconnecting;
      disconnecting.Type = "disconnecting";
      disconnecting.Init();
      p->Modify([](Profile::Fields& f) {
        f.stop = true;
        f.Status = kDisconnecting;
      });
      if (notify) p->update();
      if (exitOnStop) p->clearStatus(std::chrono::steady_clock::now());
      return {};
    };
    lifecycle.Start = [this](const ProfilePtr& p, bool timeout) -> errortypes::Result<> {
      auto f = p->Get();
      record(fmt::format("start {} {} {}", f.Id, f.TestingProtocol, timeout));
      {
        std::lock_guard lock(mutex);
        started.push_back(p);
        registeredAtStart.push_back(p->Registry()->GetProfiles().size());
      }
      if (startFails) return errortypes::Fail(std::make_shared<ExecError>("launch failed"));
      return {};
    };
    lifecycle.RestartProfiles = [this](bool resetNet) -> errortypes::Result<> {
      record(fmt::format("restart {}", resetNet));
      return {};
    };
    lifecycle.ClearDNSCache = [this] {
      record("flush");
      if (onFlush) onFlush();
    };
    return lifecycle;
  }
};

class OutputTest : public ProfileTest {
 protected:
  OutputTest() {
    listener_->Listen();
    Install({});
  }
  ~OutputTest() override {
    EXPECT_TRUE(WaitOutputTasks(registry_, 10s));
    listener_->Close();
    // A registered profile and its registry hold each other: end what the test left running.
    for (const auto& [id, profile] : registry_->GetProfiles()) registry_->Remove(*profile);
  }

  // Production durations except where a test shortens them; no hold-back unless asked for.
  void Install(OutputDurations durations, std::chrono::milliseconds holdBack = 0ms) {
    durations.cleanupHoldBack = holdBack;
    SetLifecycle(registry_, fake_.Make(), durations);
  }

  // A registered, running profile "a" with the client's settings of a typical connect.
  ProfilePtr Running(Profile::Fields fields = {}) {
    if (fields.Id.empty()) fields.Id = "a";
    auto profile = Make(std::move(fields));
    profile->Init();
    registry_->Register(profile);
    profile->beginRun();
    return profile;
  }

  // Every event published since the last call, once every task of the rules has ended.
  Strings Events() {
    EXPECT_TRUE(WaitOutputTasks(registry_, 10s));
    Strings out;
    for (const auto& e : listener_->TakeAll().value_or(std::vector<event::EventPtr>{})) {
      out.push_back(Describe(e));
    }
    return out;
  }

  FakeLifecycle fake_;
  std::shared_ptr<event::Listener> listener_ = event::NewListener();
};

TEST_F(OutputTest, EveryLineIsForwardedWithTheProfileIdentifier) {
  auto profile = Running();
  const std::string line = "TUN/TAP device tun0 opened \"quoted\" \xD0\x96";
  profile->parseLine(line);
  ASSERT_TRUE(WaitOutputTasks(registry_, 10s));
  auto events = listener_->TakeAll().value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Type, "output");
  EXPECT_EQ(events[0]->Data.ToJson().dump(), event::Json({{"id", "a"}, {"output", line}}).dump());
  EXPECT_TRUE(fake_.Calls().empty());
}

// The progress rules, from a connected profile with known addresses: what each line changes
// and the events it publishes ("connected" after "update a" is the summary state).
struct RuleCase : NamedCase<RuleCase> {
  std::string line;
  std::string status;
  std::string server;
  std::string client;
  Strings events;
};

class ProgressRules : public OutputTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ProgressRules, SetStateAndAddressesAndAnnounceThem) {
  const auto& c = GetParam();
  auto profile =
      Running({.Status = "connected", .ServerAddr = "old.server", .ClientAddr = "old.client"});
  profile->parseLine(c.line);
  EXPECT_EQ(Events(), c.events);
  auto f = profile->Get();
  EXPECT_EQ(f.Status, c.status);
  EXPECT_EQ(f.ServerAddr, c.server);
  EXPECT_EQ(f.ClientAddr, c.client);
  EXPECT_EQ(f.Attempts, 0);
  EXPECT_TRUE(fake_.Calls().empty());
}

const Strings kOutputOnly{"output"};
const Strings kAnnounced{"output", "update a", "connected"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressRules,
    ::testing::Values(
        RuleCase{{"ControlChannel"},
                 "Outgoing Control Channel Authentication: Using 256 bit message hash",
                 "connecting",
                 "old.server",
                 "old.client",
                 kOutputOnly},
        RuleCase{{"ServerAddress"},
                 "UDP link remote: [AF_INET]203.0.113.5:1194",
                 "connected",
                 "203.0.113.5",
                 "old.client",
                 kAnnounced},
        RuleCase{{"ServerAddressIPv6"},
                 "TCP/UDP: link remote: [AF_INET6]2001:db8::5:443",
                 "connected",
                 "2001:db8::5",
                 "old.client",
                 kAnnounced},
        RuleCase{{"ServerAddressWithoutPort"},
                 "UDP link remote: pending",
                 "connected",
                 "old.server",
                 "old.client",
                 kOutputOnly},
        RuleCase{{"ServerAddressBracketAfterPort"},
                 "link remote: 203.0.113.5:1194 [x]",
                 "connected",
                 "old.server",
                 "old.client",
                 kOutputOnly},
        RuleCase{{"ClientAddressWindowsForm"},
                 "Set TAP-Windows TUN subnet mode network/local/netmask = "
                 "10.8.0.0/10.8.0.6/255.255.255.0 [SUCCEEDED]",
                 "connected",
                 "old.server",
                 "10.8.0.6",
                 kAnnounced},
        RuleCase{{"ClientAddressIfconfigForm"},
                 "/sbin/ifconfig utun3 10.8.0.6 10.8.0.5 netmask 255.255.255.255 mtu 1500 up",
                 "connected",
                 "old.server",
                 "10.8.0.6",
                 kAnnounced},
        RuleCase{{"IfconfigFormTooFewPieces"},
                 "/sbin/ifconfig tun0 netmask 255.255.255.0",
                 "connected",
                 "old.server",
                 "old.client",
                 kOutputOnly},
        RuleCase{{"IfconfigFormOutOfOrder"},
                 "netmask 255.255.255.0 before ifconfig tun0 10.8.0.6",
                 "connected",
                 "old.server",
                 "old.client",
                 kOutputOnly},
        RuleCase{{"ClientAddressIpForm"},
                 "/sbin/ip addr add dev tun0 10.8.0.6/24 broadcast 10.8.0.255",
                 "connected",
                 "old.server",
                 "10.8.0.6",
                 kAnnounced},
        RuleCase{{"IpFormWithoutBroadcast"},
                 "/sbin/ip addr add dev tun0 10.8.0.6/24",
                 "connected",
                 "old.server",
                 "old.client",
                 kOutputOnly},
        RuleCase{{"IpFormWithoutPrefixLength"},
                 "/sbin/ip addr add dev tun0 10.8.0.6 broadcast 10.8.0.255",
                 "connected",
                 "old.server",
                 "old.client",
                 kOutputOnly},
        RuleCase{{"OnlyTheFirstRuleApplies"},
                 "Outgoing Control Channel Authentication link remote: [AF_INET]1.2.3.4:1",
                 "connecting",
                 "old.server",
                 "old.client",
                 kOutputOnly},
        RuleCase{{"ProgressMarkersAreCaseSensitive"},
                 "initialization sequence completed",
                 "connected",
                 "old.server",
                 "old.client",
                 kOutputOnly},
        RuleCase{{"UnmatchedLine"},
                 "TUN/TAP device tun0 opened",
                 "connected",
                 "old.server",
                 "old.client",
                 kOutputOnly}),
    CaseName);

TEST_F(OutputTest, InitializationCompletedConnectsAndFlushesDnsBetweenItsEvents) {
  auto profile = Running({.TestingProtocol = "tcp", .Status = "connecting", .Attempts = 3});
  // What the client has been told when the cache is flushed.
  auto watch = event::NewListener();
  watch->Listen();
  Strings seenAtFlush;
  fake_.onFlush = [&] {
    auto taken = watch->TakeAll();
    for (const auto& e : taken.value()) seenAtFlush.push_back(Describe(e));
  };

  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  profile->parseLine("Initialization Sequence Completed");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  EXPECT_EQ(Events(), (Strings{"output", "update a", "connected", "clearing-dns", "connected"}));
  EXPECT_EQ(seenAtFlush, (Strings{"output", "update a", "connected", "clearing-dns"}));
  EXPECT_EQ(fake_.Calls(), Strings{"flush"});
  watch->Close();
  auto f = profile->Get();
  EXPECT_EQ(f.Status, "connected");
  EXPECT_GE(f.Timestamp, before - 5);
  EXPECT_LE(f.Timestamp, after - 5);
  EXPECT_EQ(f.Attempts, 0);
  EXPECT_EQ(f.ActualProtocol, "tcp");
}

// Restart markers in any letter case; one count per line, the first marker of the table wins.
struct RestartCase : NamedCase<RestartCase> {
  std::string line;
  std::string message;  // empty: not a restart
};

class RestartCounting : public OutputTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartCounting, CountsOnceAndLogsTheNewCount) {
  const auto& c = GetParam();
  auto profile = Running({.Status = "connecting", .Attempts = 2});
  profile->parseLine(c.line);
  EXPECT_EQ(Events(), kOutputOnly);
  const bool counted = !c.message.empty();
  EXPECT_EQ(profile->Get().Attempts, counted ? 3 : 2);
  Strings logged;
  for (const auto& e : log_.Entries()) {
    if (e.message.find("(attempt #") == std::string::npos) continue;
    EXPECT_EQ(e.level, logger::Level::Error);
    logged.push_back(e.message);
  }
  EXPECT_EQ(logged, counted ? Strings{c.message + " (attempt #3)"} : Strings{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartCounting,
    ::testing::Values(
        RestartCase{{"ConnectFailed"},
                    "TCP: connect to [AF_INET]203.0.113.5:443 failed, will try again in 5 "
                    "seconds: Connection refused",
                    "profile: Retrying in 5 sec"},
        RestartCase{{"ProcessRestartingMixedCase"},
                    "SIGUSR1[soft,connection-reset] received, process restarting",
                    "profile: Process restarting"},
        RestartCase{{"ServerPollTimeout"},
                    "Server poll timeout, restarting",
                    "profile: Server poll timeout"},
        RestartCase{{"ConnectionResetUpperCase"},
                    "READ UDP: CONNECTION RESET BY PEER (CODE=104)",
                    "profile: Connection reset by peer"},
        RestartCase{{"TwoMarkersCountOnce"},
                    "Connection reset by peer; SIGUSR1 received, process restarting",
                    "profile: Process restarting"},
        RestartCase{{"NotARestart"}, "Restart pause, 5 second(s)", ""}),
    CaseName);

TEST_F(OutputTest, TheFirstRestartIsCountedFromZero) {
  auto profile = Running({.Status = "connecting"});
  profile->parseLine(
      "TCP: connect to [AF_INET]203.0.113.5:443 failed, will try again in 5 seconds: "
      "Connection refused");
  EXPECT_EQ(profile->Get().Attempts, 1);
  EXPECT_EQ(log_.With("profile: Retrying in 5 sec (attempt #1)").size(), 1u);
}

// The fifth restart of a run: what each protocol choice does.
struct GiveUpCase : NamedCase<GiveUpCase> {
  std::string preferred;
  std::string testing;
  bool launchTCP;
  Strings calls;
  Strings events;
};

class GiveUpRule : public OutputTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(GiveUpRule, AppliesFromTheFifthRestart) {
  const auto& c = GetParam();
  auto profile = Running({.PreferredProtocol = c.preferred,
                          .TestingProtocol = c.testing,
                          .Status = "connecting",
                          .Attempts = 4});
  profile->parseLine("SIGUSR1[soft,connection-reset] received, process restarting");
  EXPECT_EQ(Events(), c.events);
  EXPECT_EQ(fake_.Calls(), c.calls);
  auto f = profile->Get();
  EXPECT_EQ(f.Attempts, 5);
  EXPECT_EQ(f.LaunchTCP, c.launchTCP);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GiveUpRule,
    ::testing::Values(GiveUpCase{{"AutoOnUdpStopsQuietlyForTcp"},
                                 "auto",
                                 "udp",
                                 true,
                                 Strings{"stop a false"},
                                 Strings{"output", "disconnecting"}},
                      GiveUpCase{{"AutoOnTcpFails"},
                                 "auto",
                                 "tcp",
                                 false,
                                 Strings{"stop a true"},
                                 Strings{"output", "connection_failure a", "disconnecting",
                                         "update a", "disconnecting"}},
                      GiveUpCase{{"TcpKeepsRunning"}, "tcp", "tcp", false, Strings{}, kOutputOnly},
                      GiveUpCase{{"UdpKeepsRunning"}, "udp", "udp", false, Strings{}, kOutputOnly}),
    CaseName);

TEST_F(OutputTest, TheGiveUpRuleRepeatsForEveryLaterLine) {
  auto profile = Running({.PreferredProtocol = "auto",
                          .TestingProtocol = "tcp",
                          .Status = "connected",
                          .Attempts = 5});
  profile->parseLine("Initialization Sequence Completed");
  profile->parseLine("TUN/TAP device tun0 opened");
  EXPECT_EQ(fake_.Calls(), (Strings{"stop a true", "stop a true"}));
  EXPECT_EQ(Events(), (Strings{"output", "connection_failure a", "disconnecting", "update a",
                               "disconnecting", "output", "connection_failure a", "disconnecting",
                               "update a", "disconnecting"}));
  // No progress rule applies any more.
  EXPECT_EQ(profile->Get().Attempts, 5);
}

// A fixed protocol has nothing to fall back to: past the restart limit its run goes on and its
// progress is still followed, so a connection that comes up after all is shown as connected.
class FixedProtocolPastTheRestartLimit : public OutputTest,
                                         public ::testing::WithParamInterface<std::string> {};

TEST_P(FixedProtocolPastTheRestartLimit, StillConnectsAndTakesItsAddresses) {
  const std::string protocol = GetParam();
  auto profile =
      Running({.PreferredProtocol = protocol, .TestingProtocol = protocol, .Status = "connecting"});
  for (int i = 0; i < 6; ++i)
    profile->parseLine("SIGUSR1[soft,ping-restart] received, process restarting");
  EXPECT_EQ(Events(), Strings(6, "output"));
  EXPECT_EQ(profile->Get().Attempts, 6);

  profile->parseLine("Initialization Sequence Completed");
  EXPECT_EQ(Events(), (Strings{"output", "update a", "connected", "clearing-dns", "connected"}));
  profile->parseLine("UDP link remote: [AF_INET]203.0.113.5:1194");
  EXPECT_EQ(Events(), (Strings{"output", "update a", "connected"}));
  auto f = profile->Get();
  EXPECT_EQ(f.Status, "connected");
  EXPECT_EQ(f.ServerAddr, "203.0.113.5");
  EXPECT_EQ(f.Attempts, 0);
  EXPECT_EQ(f.ActualProtocol, protocol);
  EXPECT_EQ(fake_.Calls(), Strings{"flush"});
}

INSTANTIATE_TEST_SUITE_P(Protocols, FixedProtocolPastTheRestartLimit,
                         ::testing::Values("tcp", "udp"));

TEST_F(OutputTest, AGivenUpUdpRunIsRelaunchedOverTcpAfterItsCleanUp) {
  auto profile = Running({.Id = "a",
                          .DataTCP = "proto tcp",
                          .DataUDP = "proto udp",
                          .PreferredProtocol = "auto",
                          .Username = "user",
                          .Password = "secret",
                          .Reconnect = true,
                          .KillSwitch = true,
                          .DNS = "10.0.0.1",
                          .CustomDNS = true,
                          .HideVPNUsage = true,
                          .IP = "203.0.113.5:1194",
                          .TestingProtocol = "udp",
                          .Status = "connected",
                          .Attempts = 4});
  profile->parseLine("Server poll timeout, restarting");
  EXPECT_EQ(Events(), (Strings{"output", "disconnecting"}));
  EXPECT_TRUE(profile->Get().LaunchTCP);
  EXPECT_EQ(fake_.Calls(), Strings{"stop a false"});

  // The process has ended: the exit watcher clears the run up.
  profile->clearStatus(std::chrono::steady_clock::now() - 1h);
  EXPECT_EQ(Events(), (Strings{"disconnected", "update a", "disconnected"}));
  EXPECT_EQ(fake_.Calls(), (Strings{"stop a false", "start a tcp false"}));
  EXPECT_FALSE(profile->Get().LaunchTCP);
  EXPECT_EQ(fake_.registeredAtStart, std::vector<std::size_t>{0});

  ASSERT_EQ(fake_.started.size(), 1u);
  auto next = fake_.started[0];
  EXPECT_NE(next, profile);
  auto f = next->Get();
  EXPECT_EQ(f.DataTCP, "proto tcp");
  EXPECT_EQ(f.DataUDP, "proto udp");
  EXPECT_EQ(f.PreferredProtocol, "auto");
  EXPECT_EQ(f.Username, "user");
  EXPECT_EQ(f.Password, "secret");
  EXPECT_TRUE(f.Reconnect && f.KillSwitch && f.CustomDNS && f.HideVPNUsage);
  EXPECT_EQ(f.DNS, "10.0.0.1");
  EXPECT_EQ(f.IP, "203.0.113.5:1194");
  EXPECT_EQ(f.Status, "");
  EXPECT_EQ(f.Attempts, 0);
  EXPECT_FALSE(f.LaunchTCP || f.stop);
  EXPECT_EQ(f.ActualProtocol, "");
  EXPECT_EQ(next->Registry(), registry_);
}

TEST_F(OutputTest, AuthenticationErrorsAreAnnouncedAtMostOncePerQuietTime) {
  // Long enough that the second line falls inside it however slow the machine, and waited out
  // from the last line in it, so the third line falls outside.
  Install({.authErrorQuiet = 1s});
  auto profile = Running({.Status = "connecting"});
  profile->parseLine("AUTH: Received control message: AUTH_FAILED");
  profile->parseLine("AUTH: Received control message: AUTH_FAILED");
  std::this_thread::sleep_for(1100ms);
  profile->parseLine("SIGTERM[soft,auth-failure] received, process exiting");
  EXPECT_EQ(Events(), (Strings{"output", "auth_error a", "output", "output", "auth_error a"}));
  EXPECT_EQ(profile->Get().Status, "connecting");
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(OutputTest, TheQuietTimeIsTenSecondsSinceTheLastAnnouncement) {
  const auto now = std::chrono::system_clock::now();
  struct {
    std::chrono::system_clock::time_point last;
    bool announced;
  } cases[] = {{{}, true}, {now - 9s, false}, {now - 11s, true}};
  for (const auto& c : cases) {
    auto profile = Running({.lastAuthErr = c.last});
    profile->parseLine("AUTH_FAILED");
    EXPECT_EQ(Events(), c.announced ? (Strings{"output", "auth_error a"}) : kOutputOnly);
    EXPECT_EQ(profile->Get().lastAuthErr > c.last, c.announced);
  }
}

// "Inactivity timeout": announced; unless a stop is under way, the run is stopped, its
// clean-up awaited and a copy started when the client asked for reconnection.
struct InactivityCase : NamedCase<InactivityCase> {
  bool stopSet;
  bool reconnect;
  bool stopFails;
  bool startFails;
  Strings calls;
  Strings events;
  std::string logged;
};

const Strings kStoppedAndCleared{"output",        "inactive a",   "disconnecting", "update a",
                                 "disconnecting", "disconnected", "update a",      "disconnected"};

class InactivityRule : public OutputTest, public ::testing::WithParamInterface<InactivityCase> {};

TEST_P(InactivityRule, RestartsACopyAfterTheCleanUp) {
  const auto& c = GetParam();
  // A hold-back makes the clean-up slow: a start that did not wait for it would see "a" still
  // registered.
  Install({}, 100ms);
  fake_.exitOnStop = true;
  fake_.stopFails = c.stopFails;
  fake_.startFails = c.startFails;
  auto profile = Running({.Reconnect = c.reconnect,
                          .TestingProtocol = "udp",
                          .ActualProtocol = "tcp",
                          .Status = "connected",
                          .stop = c.stopSet});
  profile->parseLine("[server] Inactivity timeout (--ping-restart), restarting");
  EXPECT_EQ(Events(), c.events);
  EXPECT_EQ(fake_.Calls(), c.calls);
  if (!c.calls.empty() && c.calls.back().starts_with("start")) {
    EXPECT_EQ(fake_.registeredAtStart, std::vector<std::size_t>{0});
    auto copy = fake_.started.at(0);
    EXPECT_NE(copy, profile);
    EXPECT_EQ(copy->Get().Status, "");
  }
  for (const char* message : {"profile: Stop error", "profile: Restart error"}) {
    EXPECT_EQ(log_.With(message).size(), c.logged == message ? 1u : 0u) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InactivityRule,
    ::testing::Values(
        InactivityCase{
            {"StopUnderWay"}, true, true, false, false, {}, {"output", "inactive a"}, ""},
        InactivityCase{{"Reconnect"},
                       false,
                       true,
                       false,
                       false,
                       {"stop a true", "start a tcp false"},
                       kStoppedAndCleared,
                       ""},
        InactivityCase{
            {"NoReconnect"}, false, false, false, false, {"stop a true"}, kStoppedAndCleared, ""},
        InactivityCase{{"StopFails"},
                       false,
                       true,
                       true,
                       false,
                       {"stop a true"},
                       {"output", "inactive a"},
                       "profile: Stop error"},
        InactivityCase{{"StartFails"},
                       false,
                       true,
                       false,
                       true,
                       {"stop a true", "start a tcp false"},
                       kStoppedAndCleared,
                       "profile: Restart error"}),
    CaseName);

TEST_F(OutputTest, AnAddressFailureRestartsEveryProfileAfterTheDelayUnlessStopping) {
  Install({.addressFailureDelay = 150ms});
  for (bool stopping : {false, true}) {
    auto profile = Running({.Status = "connected", .stop = stopping});
    const auto lineAt = std::chrono::steady_clock::now();
    profile->parseLine("write UDP: Can't assign requested address (code=49)");
    EXPECT_TRUE(fake_.Calls().empty()) << "restart before the delay";
    EXPECT_EQ(Events(), kOutputOnly);
    EXPECT_GE(std::chrono::steady_clock::now() - lineAt, 150ms);
    EXPECT_EQ(fake_.Calls(), stopping ? Strings{} : Strings{"restart true"}) << stopping;
    fake_.calls.clear();
  }
}

TEST_F(OutputTest, TheCleanUpEndsTheRunAndReleasesWaiters) {
  auto profile = Running({.TestingProtocol = "udp",
                          .Status = "disconnecting",
                          .Timestamp = 1700000000,
                          .ServerAddr = "203.0.113.5",
                          .ClientAddr = "10.8.0.6"});
  auto config = profile->write();
  auto block = profile->writeBlock();
  ASSERT_TRUE(config && block);
  std::atomic<bool> released = false;
  std::thread waiter([&] {
    profile->Wait();
    released = true;
  });
  // The run has not ended: the waiter blocks until the clean-up releases it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(released);

  profile->clearStatus(std::chrono::steady_clock::now() - 1h);
  EXPECT_EQ(Events(), (Strings{"disconnected", "update a", "disconnected"}));
  waiter.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(profile->Running());
  auto f = profile->Get();
  EXPECT_EQ(f.Status, "disconnected");
  EXPECT_EQ(f.Timestamp, 0);
  EXPECT_EQ(f.ServerAddr, "");
  EXPECT_EQ(f.ClientAddr, "");
  EXPECT_FALSE(std::filesystem::exists(*config));
  EXPECT_FALSE(std::filesystem::exists(*block));
  EXPECT_TRUE(registry_->GetProfiles().empty());
  auto done = log_.With("profile: Disconnected");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, logger::Level::Info);
  EXPECT_EQ(vpnombrix::testing::LogCapture::FieldText(done[0], "profile_id"), "a");
  EXPECT_EQ(log_.With("profile: clearStatus proto:udp").size(), 1u);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(OutputTest, TheCleanUpOfAReplacedProfileLeavesItsSuccessorRegistered) {
  auto old = Running();
  auto successor = Running({.Status = "connecting"});
  ASSERT_EQ(registry_->GetProfile("a"), successor);
  old->clearStatus(std::chrono::steady_clock::now() - 1h);
  // The summary after the update is the successor's state.
  EXPECT_EQ(Events(), (Strings{"disconnected", "update a", "connecting"}));
  EXPECT_EQ(registry_->GetProfile("a"), successor);
  EXPECT_TRUE(successor->Running());
}

TEST_F(OutputTest, AnEarlyCleanUpIsHeldBackForTheWholeHoldBackTime) {
  Install({}, 300ms);
  auto profile = Running();
  // The run began 100 ms ago: the clean-up sleeps the full hold-back, not the rest of it.
  const auto called = std::chrono::steady_clock::now();
  profile->clearStatus(called - 100ms);
  auto first = listener_->ReceiveFor(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Type, "disconnected");
  EXPECT_GE(std::chrono::steady_clock::now() - called, 300ms);
  EXPECT_EQ(Events(), (Strings{"update a", "disconnected"}));
}

}  // namespace
}  // namespace vpnombrix::profile
