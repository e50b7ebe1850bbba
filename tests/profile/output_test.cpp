// The output rules of an OpenVPN run: forwarding, restart counting, the progress rules and
// their events, the give-up rule, the inactivity and address-failure restarts, the
// authentication-error quiet time and the clean-up of a run. The rules that touch nothing of
// the process lifecycle run on a registered profile without a process; those that stop, start
// or restart profiles run on a profile started for real with a fake OpenVPN (the fake tool),
// with hooks that record the DNS flush, the network reset and each launch.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixture.hpp"
#include "profile/registry.hpp"
#include "support/named_case.hpp"

namespace vpnombrix::profile {
namespace {

using namespace std::chrono_literals;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::NamedCase;
using vpnombrix::testing::WaitUntil;
using Strings = std::vector<std::string>;

// An event as "type", "type id" (profile data) or "output" (the line is checked on its own).
std::string Describe(const event::EventPtr& e) {
  auto data = e->Data.ToJson();
  if (data.is_null() || data.contains("output")) return e->Type;
  return e->Type + " " + data.at("id").get<std::string>();
}

// What Start publishes for a fresh profile "a": its update before and after the registration.
const Strings kStarted{"update a", "disconnected", "update a", "connecting"};

class OutputTest : public ProfileTest {
 protected:
  OutputTest() {
    listener_->Listen();
    Install({});
  }
  ~OutputTest() override {
    // Runs that a test launched end here.
    for (const auto& [id, profile] : registry_->GetProfiles()) (void)profile->Stop(false);
    EXPECT_TRUE(tasks_->Wait(20s));
    listener_->Close();
    // A registered profile and its registry hold each other: end what the test left running.
    for (const auto& [id, profile] : registry_->GetProfiles()) registry_->Remove(*profile);
  }

  // Makes the registry anew (before any profile): production durations of the rules except
  // where a test shortens them, no hold-back unless asked for, short pauses of a restart, and
  // hooks that record their calls ("flush", "reset network", "kill stray" right before each
  // launch).
  void Install(Environment environment, std::chrono::milliseconds holdBack = 0ms) {
    environment.cleanupHoldBack = holdBack;
    environment.ClearDNSCache = [this] {
      Record("flush");
      if (onFlush_) onFlush_();
    };
    environment.ResetNetwork = [this] { Record("reset network"); };
    environment.KillStray = [this] { Record("kill stray"); };
    environment.tasks = tasks_;
    environment.probeTimeout = 500ms;
    environment.waitSettle = 0ms;
    environment.restartPause = 10ms;
    environment.resetNetPause = 10ms;
    registry_ = Profiles::New(Locations(), std::move(environment));
  }

  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  Strings Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // A registered, running profile "a" with the client's settings of a typical connect, without
  // an OpenVPN process: for the rules that call nothing of the process lifecycle.
  ProfilePtr Running(Profile::Fields fields = {}) {
    if (fields.Id.empty()) fields.Id = "a";
    auto profile = Make(std::move(fields));
    profile->Init();
    registry_->Register(profile);
    profile->beginRun();
    return profile;
  }

  // The fake OpenVPN, (root)/openvpn/openvpn.exe, playing lines and then waiting to be killed
  // (with exits: exiting at once).
  void InstallOpenVPN(nlohmann::json lines = nlohmann::json::array(), bool exits = false) {
    tools_.Install("openvpn.exe", OpenVPNProgram().parent_path());
    tools_.Script("openvpn.exe", {{"lines", std::move(lines)}, {"hang", !exits}});
  }
  std::filesystem::path OpenVPNProgram() const { return tmp_ / "openvpn" / "openvpn.exe"; }

  // Starts a profile "a" for real with the fake OpenVPN (installed as it is, or else printing
  // nothing and waiting to be killed), then gives it the state of fields over what Start set,
  // keeping the run's files. Start's events and hook calls are taken away.
  ProfilePtr Launched(Profile::Fields fields) {
    if (!std::filesystem::exists(OpenVPNProgram())) InstallOpenVPN();
    if (fields.Id.empty()) fields.Id = "a";
    if (fields.DataTCP.empty()) fields.DataTCP = "proto tcp";
    if (fields.DataUDP.empty()) fields.DataUDP = "proto udp";
    auto start = fields;
    if (start.PreferredProtocol.empty()) start.PreferredProtocol = "udp";
    auto profile = Make(std::move(start));
    profile->Init();
    EXPECT_TRUE(profile->Start(false));
    profile->Modify([&](Profile::Fields& f) {
      auto files = std::move(f.remPaths);
      f = fields;
      f.remPaths = std::move(files);
    });
    EXPECT_EQ(TakeEvents(), kStarted);
    ClearCalls();
    return profile;
  }

  // Every event published since the last call, without waiting.
  Strings TakeEvents() {
    Strings out;
    for (const auto& e : listener_->TakeAll().value_or(std::vector<event::EventPtr>{})) {
      out.push_back(Describe(e));
    }
    return out;
  }
  // Every event published since the last call, once every task has ended.
  Strings Events() {
    EXPECT_TRUE(tasks_->Wait(10s));
    return TakeEvents();
  }
  // Once a start after the test's own has reached its launch: every event since the last call.
  Strings EventsOnceRelaunched() {
    EXPECT_TRUE(WaitUntil([&] {
      auto calls = Calls();
      return std::count(calls.begin(), calls.end(), "kill stray") == 1;
    }));
    return TakeEvents();
  }
  bool Has(const std::string& message) { return !log_.With(message).empty(); }

  static void ParseLine(const ProfilePtr& profile, std::string_view line) {
    RulesAccess::ParseLine(*profile, line);
  }
  static void ClearStatus(const ProfilePtr& profile, std::chrono::steady_clock::time_point start) {
    RulesAccess::ClearStatus(*profile, start);
  }

  vpnombrix::testing::FakeTools tools_;
  std::shared_ptr<event::Listener> listener_ = event::NewListener();
  std::mutex mutex_;
  Strings calls_;
  std::function<void()> onFlush_;
};

TEST_F(OutputTest, EveryLineIsForwardedWithTheProfileIdentifier) {
  auto profile = Running();
  const std::string line = "TUN/TAP device tun0 opened \"quoted\" \xD0\x96";
  ParseLine(profile, line);
  ASSERT_TRUE(tasks_->Wait(10s));
  auto events = listener_->TakeAll().value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Type, "output");
  EXPECT_EQ(events[0]->Data.ToJson().dump(), event::Json({{"id", "a"}, {"output", line}}).dump());
  EXPECT_TRUE(Calls().empty());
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
  ParseLine(profile, c.line);
  EXPECT_EQ(Events(), c.events);
  auto f = profile->Get();
  EXPECT_EQ(f.Status, c.status);
  EXPECT_EQ(f.ServerAddr, c.server);
  EXPECT_EQ(f.ClientAddr, c.client);
  EXPECT_EQ(f.Attempts, 0);
  EXPECT_TRUE(Calls().empty());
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
  onFlush_ = [&] {
    auto taken = watch->TakeAll();
    for (const auto& e : taken.value()) seenAtFlush.push_back(Describe(e));
  };

  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ParseLine(profile, "Initialization Sequence Completed");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  EXPECT_EQ(Events(), (Strings{"output", "update a", "connected", "clearing-dns", "connected"}));
  EXPECT_EQ(seenAtFlush, (Strings{"output", "update a", "connected", "clearing-dns"}));
  EXPECT_EQ(Calls(), Strings{"flush"});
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
  ParseLine(profile, c.line);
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
  ParseLine(profile,
            "TCP: connect to [AF_INET]203.0.113.5:443 failed, will try again in 5 seconds: "
            "Connection refused");
  EXPECT_EQ(profile->Get().Attempts, 1);
  EXPECT_EQ(log_.With("profile: Retrying in 5 sec (attempt #1)").size(), 1u);
}

// The fifth restart of a run: what each protocol choice does. The stop is the real one: the
// events of the run's end, and for a TCP relaunch those of its start, follow the rule's own.
struct GiveUpCase : NamedCase<GiveUpCase> {
  std::string preferred;
  std::string testing;
  // Once the run has ended, a TCP run of "a" starts.
  bool launchTCP;
  // Stops of the run; notified ones publish the update after "disconnecting".
  std::size_t stops;
  Strings events;
  Strings afterwards;
};

class GiveUpRule : public OutputTest, public ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(GiveUpRule, AppliesFromTheFifthRestart) {
  const auto& c = GetParam();
  auto profile = Launched({.PreferredProtocol = c.preferred,
                           .TestingProtocol = c.testing,
                           .Status = "connecting",
                           .Attempts = 4});
  ParseLine(profile, "SIGUSR1[soft,connection-reset] received, process restarting");
  Strings all;
  if (c.launchTCP) {
    all = EventsOnceRelaunched();
  } else if (c.stops > 0) {
    ASSERT_TRUE(WaitUntil([&] { return !profile->Running(); }));
    all = Events();
  } else {
    // The run goes on: everything the rule does, it has done.
    all = TakeEvents();
  }
  ASSERT_GE(all.size(), c.events.size()) << ::testing::PrintToString(all);
  const auto ruleEnd = all.begin() + static_cast<long>(c.events.size());
  EXPECT_EQ(Strings(all.begin(), ruleEnd), c.events);
  EXPECT_EQ(Strings(ruleEnd, all.end()), c.afterwards);
  EXPECT_EQ(log_.With("profile: Disconnecting").size(), c.stops);
  EXPECT_EQ(profile->Get().Attempts, 5);
  EXPECT_EQ(log_.With("Launching TCP").size(), c.launchTCP ? 1u : 0u);
  if (c.launchTCP) {
    auto next = registry_->GetProfile("a");
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, profile);
    EXPECT_EQ(next->Get().TestingProtocol, "tcp");
  }
}

const Strings kCleared{"disconnected", "update a", "disconnected"};

INSTANTIATE_TEST_SUITE_P(
    Cases, GiveUpRule,
    ::testing::Values(GiveUpCase{{"AutoOnUdpStopsQuietlyForTcp"},
                                 "auto",
                                 "udp",
                                 true,
                                 1,
                                 Strings{"output", "disconnecting"},
                                 Strings{"disconnected", "update a", "disconnected", "update a",
                                         "disconnected", "update a", "connecting"}},
                      GiveUpCase{{"AutoOnTcpFails"},
                                 "auto",
                                 "tcp",
                                 false,
                                 1,
                                 Strings{"output", "connection_failure a", "disconnecting",
                                         "update a", "disconnecting"},
                                 kCleared},
                      GiveUpCase{{"TcpKeepsRunning"}, "tcp", "tcp", false, 0, kOutputOnly, {}},
                      GiveUpCase{{"UdpKeepsRunning"}, "udp", "udp", false, 0, kOutputOnly, {}}),
    CaseName);

TEST_F(OutputTest, TheGiveUpRuleRepeatsForEveryLaterLine) {
  // OpenVPN prints both lines at once: the pump hands on every line read before the process
  // ended, so both reach the rules before the run's end.
  InstallOpenVPN(nlohmann::json::array(
      {{{"stdout", "Initialization Sequence Completed\nTUN/TAP device tun0 opened\n"}}}));
  auto profile = Make({.Id = "a",
                       .DataTCP = "proto tcp",
                       .DataUDP = "proto udp",
                       .PreferredProtocol = "auto",
                       .TestingProtocol = "tcp",
                       .Status = "connected",
                       .Attempts = 5});
  profile->Init();
  ASSERT_TRUE(profile->Start(false));
  ASSERT_TRUE(WaitUntil([&] { return !profile->Running(); }));
  EXPECT_EQ(log_.With("profile: Disconnecting").size(), 2u);
  Strings expected = kStarted;
  for (const auto& event :
       {"output", "connection_failure a", "disconnecting", "update a", "disconnecting", "output",
        "connection_failure a", "disconnecting", "update a", "disconnecting"}) {
    expected.push_back(event);
  }
  expected.insert(expected.end(), kCleared.begin(), kCleared.end());
  EXPECT_EQ(Events(), expected);
  // No progress rule applies any more.
  EXPECT_EQ(profile->Get().Attempts, 5);
  EXPECT_EQ(Calls(), Strings{"kill stray"});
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
    ParseLine(profile, "SIGUSR1[soft,ping-restart] received, process restarting");
  EXPECT_EQ(Events(), Strings(6, "output"));
  EXPECT_EQ(profile->Get().Attempts, 6);

  ParseLine(profile, "Initialization Sequence Completed");
  EXPECT_EQ(Events(), (Strings{"output", "update a", "connected", "clearing-dns", "connected"}));
  ParseLine(profile, "UDP link remote: [AF_INET]203.0.113.5:1194");
  EXPECT_EQ(Events(), (Strings{"output", "update a", "connected"}));
  auto f = profile->Get();
  EXPECT_EQ(f.Status, "connected");
  EXPECT_EQ(f.ServerAddr, "203.0.113.5");
  EXPECT_EQ(f.Attempts, 0);
  EXPECT_EQ(f.ActualProtocol, protocol);
  EXPECT_EQ(Calls(), Strings{"flush"});
}

INSTANTIATE_TEST_SUITE_P(Protocols, FixedProtocolPastTheRestartLimit,
                         ::testing::Values("tcp", "udp"));

TEST_F(OutputTest, AGivenUpUdpRunIsRelaunchedOverTcpAfterItsCleanUp) {
  // A short time limit, which a relaunch with one would not outlive.
  Install({.connectTimeout = 200ms});
  auto profile = Launched({.Id = "a",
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
  ParseLine(profile, "Server poll timeout, restarting");
  // The quiet stop; once the process has ended, the clean-up and the start of a TCP run.
  EXPECT_EQ(EventsOnceRelaunched(),
            (Strings{"output", "disconnecting", "disconnected", "update a", "disconnected",
                     "update a", "disconnected", "update a", "connecting"}));
  EXPECT_EQ(log_.With("profile: Disconnecting").size(), 1u);
  EXPECT_EQ(log_.With("Launching TCP").size(), 1u);
  EXPECT_FALSE(profile->Get().LaunchTCP);
  // The relaunch started once the run had been unregistered: it replaced no registered profile.
  EXPECT_FALSE(Has("profile: exists!"));

  auto next = registry_->GetProfile("a");
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, profile);
  auto f = next->Get();
  EXPECT_EQ(f.TestingProtocol, "tcp");
  EXPECT_EQ(f.DataTCP, "proto tcp");
  EXPECT_EQ(f.DataUDP, "proto udp");
  EXPECT_EQ(f.PreferredProtocol, "auto");
  EXPECT_EQ(f.Username, "user");
  EXPECT_EQ(f.Password, "secret");
  EXPECT_TRUE(f.Reconnect && f.KillSwitch && f.CustomDNS && f.HideVPNUsage);
  EXPECT_EQ(f.DNS, "10.0.0.1");
  // Carried over; writing the configuration of its run cut off the port.
  EXPECT_EQ(f.IP, "203.0.113.5");
  // A fresh run.
  EXPECT_EQ(f.Status, "connecting");
  EXPECT_EQ(f.Attempts, 0);
  EXPECT_FALSE(f.LaunchTCP || f.stop);
  EXPECT_EQ(f.ActualProtocol, "");
  EXPECT_EQ(next->Registry(), registry_);
  // Started without a time limit: it outlives the short one.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(next->Running());
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(OutputTest, AuthenticationErrorsAreAnnouncedAtMostOncePerQuietTime) {
  // Long enough that the second line falls inside it however slow the machine, and waited out
  // from the last line in it, so the third line falls outside.
  Install({.authErrorQuiet = 1s});
  auto profile = Running({.Status = "connecting"});
  ParseLine(profile, "AUTH: Received control message: AUTH_FAILED");
  ParseLine(profile, "AUTH: Received control message: AUTH_FAILED");
  std::this_thread::sleep_for(1100ms);
  ParseLine(profile, "SIGTERM[soft,auth-failure] received, process exiting");
  EXPECT_EQ(Events(), (Strings{"output", "auth_error a", "output", "output", "auth_error a"}));
  EXPECT_EQ(profile->Get().Status, "connecting");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(OutputTest, TheQuietTimeIsTenSecondsSinceTheLastAnnouncement) {
  const auto now = std::chrono::system_clock::now();
  struct {
    std::chrono::system_clock::time_point last;
    bool announced;
  } cases[] = {{{}, true}, {now - 9s, false}, {now - 11s, true}};
  for (const auto& c : cases) {
    auto profile = Running({.lastAuthErr = c.last});
    ParseLine(profile, "AUTH_FAILED");
    EXPECT_EQ(Events(), c.announced ? (Strings{"output", "auth_error a"}) : kOutputOnly);
    EXPECT_EQ(profile->Get().lastAuthErr > c.last, c.announced);
  }
}

// "Inactivity timeout": announced; unless a stop is under way, the run is stopped, its
// clean-up awaited and a copy started when the client asked for reconnection. The stop and the
// start are the real ones: the events of the run's end and of the copy's start follow the
// rule's own.
struct InactivityCase : NamedCase<InactivityCase> {
  bool stopSet;
  bool reconnect;
  // OpenVPN exited by itself before the line (its clean-up held back): the stop fails.
  bool exited;
  // OpenVPN is gone by the time the copy starts: the start fails.
  bool programGone;
  // A copy was started and reached its launch.
  bool copyStarts;
  Strings events;
  std::string logged;
};

const Strings kStoppedAndCleared{"output",        "inactive a",   "disconnecting", "update a",
                                 "disconnecting", "disconnected", "update a",      "disconnected"};

Strings Joined(std::initializer_list<Strings> parts) {
  Strings all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class InactivityRule : public OutputTest, public ::testing::WithParamInterface<InactivityCase> {};

TEST_P(InactivityRule, RestartsACopyAfterTheCleanUp) {
  const auto& c = GetParam();
  // A hold-back makes the clean-up slow: a start that did not wait for it would see "a" still
  // registered. After an exit, it keeps the run registered until the stop has been tried.
  Install({}, c.exited ? 1000ms : 100ms);
  if (c.exited) InstallOpenVPN(nlohmann::json::array(), /*exits=*/true);
  auto profile = Launched({.Reconnect = c.reconnect,
                           .TestingProtocol = "udp",
                           .ActualProtocol = "tcp",
                           .Status = "connected",
                           .stop = c.stopSet});
  if (c.exited) {
    ASSERT_TRUE(WaitUntil([&] { return Has("profile: Unexpected profile exit 1"); }));
  }
  // Moved aside rather than deleted: Windows deletes no program that runs, but renames it.
  if (c.programGone) std::filesystem::rename(OpenVPNProgram(), tmp_ / "gone.exe");
  ParseLine(profile, "[server] Inactivity timeout (--ping-restart), restarting");
  Strings events;
  if (c.stopSet) {
    // Nothing more follows the announcement.
    events = TakeEvents();
  } else if (c.copyStarts && !c.programGone) {
    events = EventsOnceRelaunched();
  } else {
    events = Events();
  }
  EXPECT_EQ(events, c.events);
  EXPECT_EQ(Calls(), c.copyStarts ? Strings{"kill stray"} : Strings{});
  // The copy started once the run had been unregistered: it replaced no registered profile.
  EXPECT_FALSE(Has("profile: exists!"));
  if (c.copyStarts && !c.programGone) {
    auto copy = registry_->GetProfile("a");
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, profile);
    // A fresh run of the protocol that last connected.
    EXPECT_EQ(copy->Get().TestingProtocol, "tcp");
    EXPECT_EQ(copy->Status(), kConnecting);
  }
  for (const char* message : {"profile: Stop error", "profile: Restart error"}) {
    EXPECT_EQ(log_.With(message).size(), c.logged == message ? 1u : 0u) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InactivityRule,
    ::testing::Values(
        InactivityCase{
            {"StopUnderWay"}, true, true, false, false, false, {"output", "inactive a"}, ""},
        InactivityCase{{"Reconnect"},
                       false,
                       true,
                       false,
                       false,
                       true,
                       Joined({kStoppedAndCleared, kStarted}),
                       ""},
        InactivityCase{{"NoReconnect"}, false, false, false, false, false, kStoppedAndCleared, ""},
        // The failing stop has announced itself before it fails; the held-back clean-up then
        // ends the run, and no copy starts.
        InactivityCase{{"StopFails"},
                       false,
                       true,
                       true,
                       false,
                       false,
                       kStoppedAndCleared,
                       "profile: Stop error"},
        InactivityCase{{"StartFails"},
                       false,
                       true,
                       false,
                       true,
                       true,
                       Joined({kStoppedAndCleared, kStarted, kCleared}),
                       "profile: Restart error"}),
    CaseName);

TEST_F(OutputTest, AnAddressFailureRestartsEveryProfileAfterTheDelayUnlessStopping) {
  Install({.addressFailureDelay = 150ms});
  for (bool stopping : {false, true}) {
    // While stopping, the task only waits (on a profile without a process, as a restart of one
    // would never end); otherwise the restart stops the run, waits for its end and resets
    // networking, and nothing starts again, as the profile does not reconnect.
    auto profile = stopping ? Running({.Status = "connected", .stop = true})
                            : Launched({.Status = "connected"});
    const auto lineAt = std::chrono::steady_clock::now();
    ParseLine(profile, "write UDP: Can't assign requested address (code=49)");
    EXPECT_TRUE(Calls().empty()) << "restart before the delay";
    EXPECT_EQ(Events(), stopping ? kOutputOnly
                                 : Joined({{"output", "disconnecting", "update a", "disconnecting"},
                                           kCleared}));
    EXPECT_GE(std::chrono::steady_clock::now() - lineAt, 150ms);
    EXPECT_EQ(Calls(), stopping ? Strings{} : Strings{"reset network"}) << stopping;
    ClearCalls();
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

  ClearStatus(profile, std::chrono::steady_clock::now() - 1h);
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
  EXPECT_TRUE(Calls().empty());
}

TEST_F(OutputTest, TheCleanUpOfAReplacedProfileLeavesItsSuccessorRegistered) {
  auto old = Running();
  auto successor = Running({.Status = "connecting"});
  ASSERT_EQ(registry_->GetProfile("a"), successor);
  ClearStatus(old, std::chrono::steady_clock::now() - 1h);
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
  ClearStatus(profile, called - 100ms);
  auto first = listener_->ReceiveFor(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->Type, "disconnected");
  EXPECT_GE(std::chrono::steady_clock::now() - called, 300ms);
  EXPECT_EQ(Events(), (Strings{"update a", "disconnected"}));
}

}  // namespace
}  // namespace vpnombrix::profile
