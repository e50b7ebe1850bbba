// The OpenVPN process lifecycle against a fake OpenVPN (the fake tool installed as
// (root)/openvpn/openvpn.exe, printing scripted lines and then exiting or waiting to be
// killed): Start and its command line, Stop, the reachability wait, replacement of a running
// profile, crashes, launch failures, the time limit, the fallback to TCP, the inactivity
// restart and RestartProfiles.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "profile/openvpn.hpp"
#include "profile/registry.hpp"
#include "support/named_case.hpp"

#undef GetMessage  // winuser.h's macro (through Asio) would rename the errors' GetMessage

namespace vpnombrix::profile {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::NamedCase;
using vpnombrix::testing::WaitUntil;
using Strings = std::vector<std::string>;

// The placeholder takes the port from fmt::format. Tests fill it from Listening when the start
// should find its server, and from ClosedPort when it should stay in the reachability wait. The
// UDP text names a fixed port where no test listens, and starts with it go straight to the launch.
constexpr const char* kTcpConfig = "client\nproto tcp\nremote 127.0.0.1 {}\n";
constexpr const char* kUdpConfig = "client\nproto udp\nremote 127.0.0.1 1194\n";

// The line feed is added here, so callers pass bare text and the profile still reads a complete
// line from the fake's output.
json Line(std::string text, int afterMs = 0) {
  return {{"stdout", std::move(text) + "\n"}, {"after_ms", afterMs}};
}
const json kConnects = json::array({Line("Outgoing Control Channel Authentication: Using 160"),
                                    Line("TCP/UDP: link remote: [AF_INET]127.0.0.1:1194"),
                                    Line("Initialization Sequence Completed", 20)});

// A TCP port on loopback that accepts connections while the object lives.
namespace asio = boost::asio;

// Nothing ever calls accept: the acceptor's constructor opens, binds and listens, and the system
// completes incoming connections from the backlog, which is enough for a probe that just connects.
class Listening {
 public:
  // Port 0 lets the system pick a free port, so tests that run side by side do not compete for one
  // number. Port() reads back the number that was picked.
  Listening() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before the acceptor, which is built on it and has to be destroyed before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// A loopback port where nothing listens.
int ClosedPort() {
  // The temporary lives until the end of the return expression: the port number is read while the
  // acceptor is open, and the acceptor is closed before the caller sees the number.
  return Listening().Port();
}

#ifndef _WIN32
// While the object lives, the process can open only `free` more descriptors.
class ScarceDescriptors {
 public:
  explicit ScarceDescriptors(int free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Linux lists each open descriptor of the process as an entry of this folder, named by its
    // number. The highest number sets the new limit, since a limit bounds the numbers handed out
    // and not how many are open.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit scarce = saved_;
    // With 9 as the highest open number and free = 2, the limit becomes 12, so 10 and 11 can still
    // be opened, as can any gaps below 9. The gaps are why the fillers are needed: without them
    // the launch would find more than two descriptors. For free = 0 just the gaps remain to be
    // filled.
    scarce.rlim_cur = static_cast<rlim_t>(highest + 1 + free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &scarce), 0);
    // Every free number below the limit is taken, then the last `free` are given back.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    // The numbers above the highest one guarantee at least `free` fillers, so back() is never
    // called on an empty vector once the limit has been set.
    for (int i = 0; i < free; ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  // The fillers go back and the saved limit returns, so later tests in the same process open files
  // as before.
  ~ScarceDescriptors() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptor numbers a second time, by when they may belong to
  // something else.
  ScarceDescriptors(const ScarceDescriptors&) = delete;
  ScarceDescriptors& operator=(const ScarceDescriptors&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};
#endif

// Tests script the fake with Play, make a profile with New, start it, and then compare what the
// listener, the hooks, the log and the fake's recorded calls show. The work runs in tasks_ and
// other threads, so results are polled with WaitUntil or read after tasks_->Wait.
class LifecycleTest : public ProfileTest {
 protected:
  // Use replaces the registry that the base fixture made, with a clean-up that does not hold back.
  // The listener starts before any profile exists, so the expected event lists can begin with a
  // profile's very first event.
  LifecycleTest() {
    Use({.cleanupHoldBack = 0ms});
    listener_->Listen();
  }
  // The order matters. Running profiles are stopped first, as a fake that hangs would keep its
  // tasks going; then the tasks are awaited, because the hooks use this object and its mutex,
  // which are destroyed right after this body. Stop's result is dropped, since a run may already
  // have ended by itself.
  ~LifecycleTest() override {
    for (const auto& [id, profile] : registry_->GetProfiles()) (void)profile->Stop(false);
    EXPECT_TRUE(tasks_->Wait(20s));
    listener_->Close();
    for (const auto& [id, profile] : registry_->GetProfiles()) registry_->Remove(*profile);
  }

  // Makes the registry anew (before any profile) with the durations of the output rules in
  // environment, short durations of the lifecycle and hooks that record their calls.
  // beforeLaunch runs where stray OpenVPN processes would be ended, right before the launch.
  void Use(Environment environment, std::function<void()> beforeLaunch = {}) {
    // The hooks and durations set here replace whatever the caller put in those fields; a field
    // not assigned below, such as cleanupHoldBack, keeps the caller's value. The hooks capture
    // this, so no task may outlive the fixture.
    environment.KillStray = [this, beforeLaunch = std::move(beforeLaunch)] {
      Record("killOpenVPN");
      if (beforeLaunch) beforeLaunch();
    };
    environment.ResetNetwork = [this] { Record("reset network"); };
    environment.SelfTest = [this] { Record("self-test"); };
    environment.ClearDNSCache = [this] { Record("flush"); };
    environment.tasks = tasks_;
    environment.probeTimeout = 500ms;
    environment.waitSettle = 0ms;
    // Tests of the time limit depend on this value: TheTimeLimitSparesAConnectedRun sleeps 600 ms
    // to outlast it. Raising it beyond that would let that test pass without reaching the limit.
    environment.connectTimeout = 400ms;
    environment.attemptPause = 30ms;
    environment.restartPause = 10ms;
    environment.resetNetPause = 10ms;
    registry_ = Profiles::New(Locations(), std::move(environment));
  }

  // Hooks are called from the threads of starts and tasks while the test reads the list, so both
  // sides take the mutex, and HookCalls returns a copy.
  void Record(std::string what) {
    std::lock_guard lock(mutex_);
    hookCalls_.push_back(std::move(what));
  }
  Strings HookCalls() {
    std::lock_guard lock(mutex_);
    return hookCalls_;
  }

  std::filesystem::path OpenVPNDir() const { return tmp_ / "openvpn"; }
  void InstallOpenVPN() { tools_.Install("openvpn.exe", OpenVPNDir()); }
  // The next launches of the fake OpenVPN play rule (once: only the next one).
  void Play(json lines, bool hang, bool once = false, int exit = 0) {
    // A rule with once set gives way to the rule scripted after it, so two calls to Play describe
    // a first run and its successor. The exit code matters when hang is false and the fake ends by
    // itself.
    tools_.Script("openvpn.exe",
                  {{"lines", std::move(lines)}, {"hang", hang}, {"once", once}, {"exit", exit}});
  }
  std::vector<vpnombrix::testing::ToolCall> Launches() const { return tools_.Calls(); }

  // Fills in what a test leaves empty: identifier "a", protocol "udp" and a UDP configuration. The
  // configuration is added when both are empty, so a test that gives just DataTCP gets a profile
  // without UDP. Two calls with default fields give two profiles with the same identifier, which
  // the replacement tests rely on.
  ProfilePtr New(Profile::Fields fields) {
    if (fields.Id.empty()) fields.Id = "a";
    if (fields.PreferredProtocol.empty()) fields.PreferredProtocol = "udp";
    if (fields.DataUDP.empty() && fields.DataTCP.empty()) fields.DataUDP = kUdpConfig;
    auto profile = Make(std::move(fields));
    profile->Init();
    return profile;
  }

  // Every event since the test began: its type, with the identifier of profile data ("update
  // a"); "output" events go to outputs_ instead.
  Strings Events() {
    // TakeAll empties the listener, so each call appends the new events to events_ and returns the
    // whole history. These lists have no lock: one thread at a time may call Events, EventsEndWith
    // or Outputs.
    for (const auto& e : listener_->TakeAll().value_or(std::vector<event::EventPtr>{})) {
      auto data = e->Data.ToJson();
      if (e->Type == "output") {
        outputs_.push_back(data.at("output").get<std::string>());
      } else if (data.is_object() && data.contains("id")) {
        events_.push_back(e->Type + " " + data.at("id").get<std::string>());
      } else if (data.is_number()) {
        // An attempt counter arrives as a bare number, so the third attempt reads "conattempt 3".
        events_.push_back(e->Type + " " + data.dump());
      } else {
        events_.push_back(e->Type);
      }
    }
    return events_;
  }
  // Compares from the back, so whatever came before the tail is ignored. The size check comes
  // first because std::equal reads as many elements of the history as the tail has.
  bool EventsEndWith(const Strings& tail) {
    auto all = Events();
    return all.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), all.rbegin());
  }
  // Events moves the pending output lines into outputs_; without that call the result would miss
  // those that arrived since the last one.
  Strings Outputs() {
    Events();
    return outputs_;
  }
  bool Has(const std::string& message) { return !log_.With(message).empty(); }

  vpnombrix::testing::FakeTools tools_;
  std::shared_ptr<event::Listener> listener_ = event::NewListener();
  std::mutex mutex_;
  Strings hookCalls_;
  Strings events_;
  Strings outputs_;
};

// The end of the history after a requested stop of a running process. Each status is announced by
// an event of its own and then again after "update a".
const Strings kStopsAndClears{"disconnecting", "update a", "disconnecting",
                              "disconnected",  "update a", "disconnected"};

TEST_F(LifecycleTest, ConnectsWithItsCommandLineAndStopsCleanly) {
  InstallOpenVPN();
  Play(kConnects, true);
  auto profile = New({.Username = "user",
                      .Password = "secret",
                      .DNS = "  10.0.0.1 ",
                      .CustomDNS = true});
  ASSERT_TRUE(profile->Start(false));
  ASSERT_TRUE(WaitUntil([&] { return profile->Status() == kConnected; }));
  // The status can be seen as connected before the last events have been delivered, so the exact
  // list is compared after its final pair has arrived.
  ASSERT_TRUE(WaitUntil([&] { return EventsEndWith({"clearing-dns", "connected"}); }));
  EXPECT_EQ(Events(), (Strings{"update a", "disconnected",  // before registration
                               "update a", "connecting",    // files written
                               "update a", "connecting",    // link remote
                               "update a", "connected", "clearing-dns", "connected"}));
  EXPECT_EQ(Outputs().back(), "Initialization Sequence Completed");
  EXPECT_EQ(registry_->GetProfile("a"), profile);
  auto f = profile->Get();
  EXPECT_EQ(f.TestingProtocol, "udp");
  EXPECT_EQ(f.ServerAddr, "127.0.0.1");

  auto launches = Launches();
  ASSERT_EQ(launches.size(), 1u);
  const auto config = RunDir() / "a-udp";
  const auto auth = RunDir() / "a-udp.auth";
  // The whole argument list is compared, so a new, missing or moved option fails here. The
  // credentials travel in the auth file, whose path is on the command line, and not in the
  // arguments themselves.
  EXPECT_EQ(launches[0].args,
            (Strings{"--config", config.string(), "--verb", "2", "--script-security", "1",
                     "--auth-user-pass", auth.string(), "--block-outside-dns", "--dhcp-option",
                     "DNS", "10.0.0.1"}));
  EXPECT_EQ(std::filesystem::path(launches[0].cwd), OpenVPNDir());
  EXPECT_EQ(vpnombrix::testing::ReadFile(auth), "user\nsecret\n");
  // The self-test runs beside the start, in any order with the rest.
  auto hooks = HookCalls();
  // Sorting makes the comparison independent of the order in which the hooks ran, while still
  // catching a hook that ran twice or not at all.
  std::sort(hooks.begin(), hooks.end());
  EXPECT_EQ(hooks, (Strings{"flush", "killOpenVPN", "self-test"}));
  EXPECT_TRUE(Has("profile: Connecting"));

  ASSERT_TRUE(profile->Stop(true));
  // Stop is followed by clean-up work in the task group; the files and the registry entry are
  // checked after it has finished.
  ASSERT_TRUE(tasks_->Wait(10s));
  EXPECT_TRUE(EventsEndWith(kStopsAndClears)) << ::testing::PrintToString(Events());
  EXPECT_TRUE(registry_->GetProfiles().empty());
  for (const auto& file : {config, auth, RunDir() / "a-udp-block.sh"}) {
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
  EXPECT_FALSE(Has("profile: Unexpected profile exit 1"));
  EXPECT_EQ(profile->Status(), kDisconnected);
}

// The lists mark the edges of the grammar. A dotted tail counts as two groups, so six groups may
// precede it and seven may not. A group has up to four digits: "0db8" passes and "00000" does not.
// Eight groups leave nothing for "::" to stand for, so "1:2:3:4:5:6:7:8::" is refused.
TEST(IsIPAddress, AcceptsOneAddressAndNothingElse) {
  for (const std::string address :
       {"10.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "2001:db8::53", "::ffff:10.0.0.1",
        "FE80::1", "::", "1::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:10.0.0.1", "::0db8:0:1"}) {
    EXPECT_TRUE(IsIPAddress(address)) << address;
  }
  // Among them the forms that some systems' address parsers read (Windows': "10.0.0" as
  // 10.0.0.0, "10.0.0.1:53" with its port, numbers in octal).
  for (const std::string& text :
       Strings{"", "--route-nopull", "10.0.0.1 --route-nopull", " 10.0.0.1", "10.0.0.1\n", "10.0.0",
               "256.0.0.1", "1.2.3.4.5", "10.0.0.1:53", "[::1]", "fe80::1%eth0", "dns.example",
               "0x7f.0.0.1", "2001:db8::53::1", std::string("10.0.0.1\0--up", 13), "10.1", "10",
               "010.0.0.1", "10.0.0.01", "1000.0.0.1", "10.0.0.1.", ".10.0.0.1", "10..0.1",
               "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8",
               ":1::", "1:", "1:::2", "00000::1", "::ffff:10.0.0", "::10.0.0.1:53",
               "1:2:3:4:5:6:7:10.0.0.1"}) {
    EXPECT_FALSE(IsIPAddress(text)) << text;
  }
}

// tcp and udp say which configurations the profile has, and chosen is the protocol that the run
// must use.
struct ProtocolCase : NamedCase<ProtocolCase> {
  std::string preferred;
  bool tcp;
  bool udp;
  std::string chosen;
};

class ProtocolChoice : public LifecycleTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolChoice, NamesTheRunFiles) {
  const auto& c = GetParam();
  // A numeric TCP server is probed before the launch, so the cases that choose TCP need a port
  // that answers. The fake prints nothing and exits at once, which lets the task group finish
  // without a stop.
  Listening server;
  InstallOpenVPN();
  Play(json::array(), false);
  auto profile = New({.DataTCP = c.tcp ? fmt::format(kTcpConfig, server.Port()) : "",
                      .DataUDP = c.udp ? kUdpConfig : "",
                      .PreferredProtocol = c.preferred});
  ASSERT_TRUE(profile->Start(false));
  ASSERT_TRUE(tasks_->Wait(10s));
  EXPECT_EQ(profile->Get().TestingProtocol, c.chosen);
  ASSERT_EQ(Launches().size(), 1u);
  // The argument after "--config" is the path of the run's configuration, named by identifier and
  // protocol: "a-udp" or "a-tcp".
  EXPECT_EQ(Launches()[0].args[1], (RunDir() / ("a-" + c.chosen)).string());
}

// A preference is followed when its configuration exists; otherwise the other protocol is used, as
// in the third case, where "tcp" with just a UDP text gives "udp".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolChoice,
    ::testing::Values(ProtocolCase{{"AutoWithBothIsUdp"}, "auto", true, true, "udp"},
                      ProtocolCase{{"AutoWithoutUdpIsTcp"}, "auto", true, false, "tcp"},
                      ProtocolCase{{"TcpWithoutTcpIsUdp"}, "tcp", false, true, "udp"},
                      ProtocolCase{{"TcpWithBothIsTcp"}, "tcp", true, true, "tcp"}),
    CaseName);

TEST_F(LifecycleTest, StopDuringTheReachabilityWaitEndsTheStart) {
  InstallOpenVPN();
  auto profile = New({.DataTCP = fmt::format(kTcpConfig, ClosedPort()),
                      .PreferredProtocol = "tcp"});
  // Start blocks while the server cannot be reached, so it runs in a thread of its own and the
  // test stops the profile from here.
  auto started = std::async(std::launch::async, [&] { return profile->Start(true); });
  ASSERT_TRUE(WaitUntil([&] {
    auto all = Events();
    return std::find(all.begin(), all.end(), "conattempt 3") != all.end();
  }));
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(profile->Stop(true));
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  // A wait ended by Stop makes Start return success and not an error, although nothing was
  // launched.
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(tasks_->Wait(10s));

  auto all = Events();
  const Strings head{"update a", "disconnected", "update a", "connecting",
                     "conattempt 1", "conattempt 2", "conattempt 3"};
  ASSERT_GE(all.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), all.begin())) << ::testing::PrintToString(all);
  // Stop's own "disconnecting", then the wait's stop path and the clean-up.
  EXPECT_TRUE(EventsEndWith({"disconnecting", "disconnecting", "update a", "disconnecting",
                             "disconnected", "update a", "disconnected"}))
      << ::testing::PrintToString(all);
  EXPECT_TRUE(Launches().empty());
  EXPECT_TRUE(registry_->GetProfiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty(RunDir()));
  EXPECT_FALSE(Has("profile: Unexpected profile exit 1"));
}

TEST_F(LifecycleTest, ReplacingARunningProfileLeavesTheSuccessorAlone) {
  InstallOpenVPN();
  Play(kConnects, true);
  auto first = New({});
  ASSERT_TRUE(first->Start(false));
  ASSERT_TRUE(WaitUntil([&] { return first->Status() == kConnected; }));
  // Counts the events so far, so that the check for "disconnecting" below looks just at what the
  // replacement caused.
  const auto before = Events().size();

  auto second = New({});
  ASSERT_TRUE(second->Start(false));
  ASSERT_TRUE(WaitUntil([&] { return second->Status() == kConnected; }));
  // The first run's clean-up has run: it unregistered nothing and removed nothing of the
  // second's.
  ASSERT_TRUE(WaitUntil([&] { return first->Status() == kDisconnected; }));
  // Status and Running are checked apart: a profile counts as running until its clean-up is done,
  // whatever its status says.
  ASSERT_TRUE(WaitUntil([&] { return !first->Running(); }));
  EXPECT_EQ(registry_->GetProfile("a"), second);
  EXPECT_TRUE(std::filesystem::exists(RunDir() / "a-udp"));
  EXPECT_TRUE(Has("profile: exists!"));
  EXPECT_TRUE(Has("profile: Parallel disconnecting"));
  EXPECT_FALSE(Has("profile: Unexpected profile exit 1"));
  // No "disconnecting" from the replacement itself.
  auto all = Events();
  EXPECT_EQ(std::count(all.begin() + static_cast<long>(before), all.end(), "disconnecting"), 0)
      << ::testing::PrintToString(all);
  EXPECT_EQ(Launches().size(), 2u);

  ASSERT_TRUE(second->Stop(true));
  ASSERT_TRUE(tasks_->Wait(10s));
  EXPECT_TRUE(registry_->GetProfiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty(RunDir()));
}

TEST_F(LifecycleTest, ReplacingAProfileThatWaitsForItsServerEndsItsWait) {
  InstallOpenVPN();
  Play(json::array(), true);
  auto waiting = New({.DataTCP = fmt::format(kTcpConfig, ClosedPort()),
                      .PreferredProtocol = "tcp"});
  auto started = std::async(std::launch::async, [&] { return waiting->Start(false); });
  ASSERT_TRUE(WaitUntil([&] {
    auto all = Events();
    return std::find(all.begin(), all.end(), "conattempt 1") != all.end();
  }));

  auto successor = New({});
  ASSERT_TRUE(successor->Start(false));
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(WaitUntil([&] { return !waiting->Running(); }));
  EXPECT_EQ(registry_->GetProfile("a"), successor);
  // Only the successor was launched.
  EXPECT_TRUE(WaitUntil([&] { return Launches().size() == 1u; }));
  // Gives a wrongly continued first start time to launch its TCP run before the launches are
  // counted again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Launches().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(RunDir() / "a-udp"));
}

TEST_F(LifecycleTest, AnExitWithoutStopIsReportedAndCleared) {
  InstallOpenVPN();
  // The script ends with exit code 1 and nobody calls Stop, so this end must be logged once and
  // cleaned up without help from the test.
  Play(json::array({Line("Outgoing Control Channel Authentication"), Line("fatal error", 20)}),
       false, false, 1);
  auto profile = New({});
  ASSERT_TRUE(profile->Start(false));
  ASSERT_TRUE(WaitUntil([&] { return !profile->Running(); }));
  ASSERT_TRUE(tasks_->Wait(10s));
  auto exits = log_.With("profile: Unexpected profile exit 1");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(vpnombrix::testing::LogCapture::FieldText(exits[0], "profile_id"), "a");
  EXPECT_EQ(Outputs(), (Strings{"Outgoing Control Channel Authentication", "fatal error"}));
  EXPECT_TRUE(EventsEndWith({"disconnected", "update a", "disconnected"}));
  EXPECT_TRUE(registry_->GetProfiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty(RunDir()));
}

// A launch that fails, and what it is reported as: a pipe that cannot be made (descriptors run
// out right before the launch), or a program that cannot be started.
struct LaunchFailureCase : NamedCase<LaunchFailureCase> {
  bool installed;
  // Descriptors left to the launch; none: no limit.
  std::optional<int> freeDescriptors;
  std::string message;
};

class LaunchFailure : public LifecycleTest,
                      public ::testing::WithParamInterface<LaunchFailureCase> {};

TEST_P(LaunchFailure, IsReturnedWithTheRunCleared) {
  const auto& c = GetParam();
#ifdef _WIN32
  if (c.freeDescriptors) {
    GTEST_SKIP() << "needs a limit on the process's open descriptors to make the pipes fail: "
                    "Windows has no per-process handle limit that a test can lower";
  }
  Use({.cleanupHoldBack = 0ms});
#else
  std::optional<ScarceDescriptors> scarce;
  // The limit is set inside the hook so that it hits the launch alone: the run's files are written
  // before it with descriptors to spare.
  Use({.cleanupHoldBack = 0ms}, [&] {
    if (c.freeDescriptors) scarce.emplace(*c.freeDescriptors);
  });
#endif
  if (c.installed) {
    InstallOpenVPN();
    Play(json::array(), true);
  }
  auto profile = New({.Username = "u"});
  auto started = profile->Start(false);
#ifndef _WIN32
  // Lifted right after Start, before any check, because the clean-up and the checks need
  // descriptors of their own.
  scarce.reset();
#endif
  ASSERT_FALSE(started);
  // The cast gives null for another kind of error, so the type is asserted before the message is
  // read.
  auto* error = dynamic_cast<const ExecError*>(started.error().get());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetMessage(), c.message);
  ASSERT_TRUE(tasks_->Wait(10s));
  EXPECT_TRUE(EventsEndWith({"disconnected", "update a", "disconnected"}));
  EXPECT_TRUE(registry_->GetProfiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty(RunDir()));
  EXPECT_FALSE(profile->Running());
  EXPECT_TRUE(Launches().empty());
}

// A pipe takes two descriptors. With none or one left the pipe for stdout already fails; with two
// it succeeds and uses them up, so the pipe for stderr fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFailure,
    ::testing::Values(
        LaunchFailureCase{{"NoProgram"}, false, std::nullopt, "profile: Failed to start openvpn"},
        LaunchFailureCase{{"NoDescriptorLeft"}, true, 0, "profile: Failed to get stdout"},
        LaunchFailureCase{{"OneDescriptorLeft"}, true, 1, "profile: Failed to get stdout"},
        LaunchFailureCase{{"DescriptorsForOnePipe"}, true, 2, "profile: Failed to get stderr"}),
    CaseName);

TEST_F(LifecycleTest, StopAfterTheProcessEndedButBeforeTheCleanUpFails) {
  // The long hold-back opens a window in which the process is gone but the profile still counts as
  // running, which is where Stop is called.
  Use({.cleanupHoldBack = 1500ms});
  InstallOpenVPN();
  Play(json::array(), false);
  auto profile = New({});
  ASSERT_TRUE(profile->Start(false));
  // The fake exits with code 0 here and the same message is logged, so the 1 in it is part of the
  // text and not the exit code.
  ASSERT_TRUE(WaitUntil([&] { return Has("profile: Unexpected profile exit 1"); }));
  ASSERT_TRUE(profile->Running());  // the clean-up holds back
  auto stopped = profile->Stop(true);
  ASSERT_FALSE(stopped);
  auto* error = dynamic_cast<const ExecError*>(stopped.error().get());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetMessage(), "profile: Failed to stop openvpn");
  // Stop marked the profile all the same.
  EXPECT_EQ(profile->Status(), kDisconnecting);
}

TEST_F(LifecycleTest, TheTimeLimitKillsARunThatDoesNotConnect) {
  InstallOpenVPN();
  // One line and then silence: the run never reports a completed connection, so the 400 ms of
  // connectTimeout run out and it is killed.
  Play(json::array({Line("Outgoing Control Channel Authentication")}), true);
  auto profile = New({});
  ASSERT_TRUE(profile->Start(true));
  ASSERT_TRUE(WaitUntil([&] { return !profile->Running(); }));
  ASSERT_TRUE(tasks_->Wait(10s));
  EXPECT_TRUE(EventsEndWith({"disconnected", "timeout_error a", "disconnected", "update a",
                             "disconnected"}))
      << ::testing::PrintToString(Events());
  // A kill by the time limit is not a requested stop, so it is logged as an unexpected exit.
  EXPECT_EQ(log_.With("profile: Unexpected profile exit 1").size(), 1u);
  EXPECT_TRUE(registry_->GetProfiles().empty());
}

TEST_F(LifecycleTest, TheTimeLimitSparesAConnectedRun) {
  InstallOpenVPN();
  Play(kConnects, true);
  auto profile = New({});
  ASSERT_TRUE(profile->Start(true));
  ASSERT_TRUE(WaitUntil([&] { return profile->Status() == kConnected; }));
  // Longer than the 400 ms limit, so a limit that ignored the connection would have struck by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(profile->Status(), kConnected);
  auto all = Events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "timeout_error a"), 0);
}

TEST_F(LifecycleTest, AnAutoUdpRunThatKeepsRestartingFallsBackToTcp) {
  Listening server;
  InstallOpenVPN();
  json restarts = json::array();
  for (int i = 0; i < 5; ++i) restarts.push_back(Line("SIGUSR1[soft,ping-restart] RECEIVED, process restarting"));
  // The first launch plays five restarts and is then left hanging; the second launch, over TCP,
  // falls to the next rule and connects.
  Play(restarts, true, true);
  Play(kConnects, true);
  auto profile = New({.DataTCP = fmt::format(kTcpConfig, server.Port()),
                      .DataUDP = kUdpConfig,
                      .PreferredProtocol = "auto"});
  ASSERT_TRUE(profile->Start(false));
  ASSERT_TRUE(WaitUntil([&] {
    auto next = registry_->GetProfile("a");
    // The fallback runs as a new profile under the same identifier, so the registry must hold a
    // different object and that one must be connected.
    return next && next != profile && next->Status() == kConnected;
  }));
  auto launches = Launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].args[1], (RunDir() / "a-udp").string());
  EXPECT_EQ(launches[1].args[1], (RunDir() / "a-tcp").string());
  EXPECT_TRUE(Has("Launching TCP"));
  auto all = Events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "connection_failure a"), 0);
}

TEST_F(LifecycleTest, InactivityRestartsACopyWhenReconnecting) {
  InstallOpenVPN();
  json inactive = kConnects;
  // Follows the connection by 50 ms, so the inactivity strikes a run that was already connected.
  inactive.push_back(Line("Inactivity timeout (--ping-restart), restarting", 50));
  Play(inactive, true, true);
  Play(kConnects, true);
  auto profile = New({.Reconnect = true});
  ASSERT_TRUE(profile->Start(false));
  ASSERT_TRUE(WaitUntil([&] {
    auto next = registry_->GetProfile("a");
    return next && next != profile && next->Status() == kConnected;
  }));
  EXPECT_EQ(Launches().size(), 2u);
  EXPECT_FALSE(profile->Running());
  auto all = Events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "inactive a"), 1);
  // The restart ends the first run on purpose, so its exit must not be logged as unexpected.
  EXPECT_FALSE(Has("profile: Unexpected profile exit 1"));
}

TEST_F(LifecycleTest, RestartProfilesStopsAllAndStartsCopiesThatReconnect) {
  InstallOpenVPN();
  Play(kConnects, true);
  auto keep = New({.Id = "keep", .Reconnect = true});
  auto drop = New({.Id = "drop", .Reconnect = false});
  ASSERT_TRUE(keep->Start(false));
  ASSERT_TRUE(drop->Start(false));
  ASSERT_TRUE(WaitUntil([&] { return keep->Status() == kConnected && drop->Status() == kConnected; }));

  // The checks right after it do not wait: when RestartProfiles returns, the old runs must have
  // ended and the copy must be registered.
  ASSERT_TRUE(RestartProfiles(registry_, true));
  EXPECT_FALSE(keep->Running());
  EXPECT_FALSE(drop->Running());
  auto profiles = registry_->GetProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  ASSERT_TRUE(profiles.contains("keep"));
  EXPECT_NE(profiles["keep"], keep);
  // The copy restarts with the protocol that last connected.
  EXPECT_EQ(profiles["keep"]->Get().TestingProtocol, "udp");
  // Two first launches and one of the copy of "keep". This one is polled, as the copy's process
  // may still be starting.
  EXPECT_TRUE(WaitUntil([&] { return Launches().size() == 3u; }));
  auto hooks = HookCalls();
  // The network is reset once for the whole restart, not once for each profile.
  EXPECT_EQ(std::count(hooks.begin(), hooks.end(), "reset network"), 1);
}

TEST_F(LifecycleTest, ATcpProfileOfNamedServersLaunchesWithoutAProbe) {
  InstallOpenVPN();
  Play(json::array(), true);
  // The name ends in ".invalid", a domain reserved for names that never resolve, so a probe of it
  // could not succeed.
  auto profile = New({.DataTCP = "client\nproto tcp\nremote vpn.example.invalid 443\n",
                      .PreferredProtocol = "tcp"});
  // Started in another thread so that a start which did wait for the server would fail the checks
  // below and not hang the test.
  auto started = std::async(std::launch::async, [&] { return profile->Start(false); });
  auto waitsForTheServer = [&] {
    auto all = Events();
    return std::find(all.begin(), all.end(), "conattempt 1") != all.end();
  };
  // Ends on either outcome, a finished start or a first connection attempt; the checks below then
  // tell which one it was.
  const bool settled = WaitUntil(
      [&] { return started.wait_for(0ms) == std::future_status::ready || waitsForTheServer(); });
  // A start still waiting for its server ends with a stop.
  if (started.wait_for(0ms) != std::future_status::ready) (void)profile->Stop(false);
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(settled);
  EXPECT_FALSE(waitsForTheServer());
  EXPECT_TRUE(started.get());
  EXPECT_TRUE(WaitUntil([&] { return Launches().size() == 1u; }));
  EXPECT_TRUE(Has("IsConnectable IP: true (no numeric remote)"));
  EXPECT_EQ(profile->Get().TestingProtocol, "tcp");
}

TEST_F(LifecycleTest, ManyStartsAndStopsAtOnceLeaveNothingBehind) {
  InstallOpenVPN();
  Play(kConnects, true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads share three identifiers (p0 for 0, 3 and 6), so starts replace each other
    // while stops arrive 0 to 30 ms later. i is captured by value because the loop goes on
    // changing it. The results are dropped, since a stop may find its run already replaced or
    // ended.
    threads.emplace_back([&, i] {
      auto profile = New({.Id = fmt::format("p{}", i % 3)});
      (void)profile->Start(i % 2 == 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (i % 4)));
      (void)profile->Stop(i % 2 == 1);
    });
  }
  for (auto& t : threads) t.join();
  // An empty registry comes first, then idle tasks; after both, files or processes that are still
  // there were left behind by a run.
  ASSERT_TRUE(WaitUntil([&] { return registry_->GetProfiles().empty(); }, 20s));
  ASSERT_TRUE(tasks_->Wait(20s));
  EXPECT_TRUE(registry_->GetProfiles().empty());
  EXPECT_TRUE(std::filesystem::is_empty(RunDir()));
  // Every launched fake was killed.
  for (const auto& call : Launches()) EXPECT_TRUE(vpnombrix::testing::ProcessGone(call.pid));
}

}  // namespace
}  // namespace vpnombrix::profile
