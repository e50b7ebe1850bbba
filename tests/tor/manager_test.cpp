// The Tor manager with the fake tool playing Tor: the order and data of the events it
// publishes, its log lines, and what happens to the process.
#include "tor/manager.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "http_client.hpp"
#include "peers.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"
#include "tor/errors.hpp"

namespace vpnombrix::tor {
namespace {

using testing::EventRecorder;
using testing::Line;
using vpnombrix::testing::FakeTools;
using vpnombrix::testing::LogCapture;

// The line that takes the manager to "connected". Tests script it last when the fake Tor should
// become usable and leave it out when it should stay at "connecting".
const std::string kReady = "Jan 01 00:00:05.000 [notice] Tor has successfully opened a circuit.";
// Forwarded as an "output" event like any other line, but it leaves the status alone, so a run
// that prints only this never connects.
const std::string kBoot = "Jan 01 00:00:01.000 [notice] Bootstrapped 5% (conn): Connecting";

event::Json status(std::string_view s) {
  return event::Json{{"status", s}};
}
// The expected data of an "output" event: the printed line without its line ending, beside an id
// that is empty in these tests.
event::Json output(const std::string& line) {
  return event::Json{{"id", ""}, {"output", line}};
}

// Each test gets its own fake tool folder, log capture, event recorder and task group. The manager
// is built only when first asked for, so a test can still change options_ in its body.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    tools_.Install("tor.exe", tools_.Dir() / "tor");
    options_.workingDir = tools_.Dir() / "tor";
    options_.executable = options_.workingDir / "tor.exe";
    // Port 0 lets the system choose a free port, so the proxies of tests running at the same time
    // do not collide.
    options_.httpProxyAddress = "127.0.0.1:0";
    options_.httpsProxyAddress = "127.0.0.1:0";
    options_.socksAddress = "127.0.0.1:1";
  }
  ~ManagerTest() override {
    // manager_ is null when a test never asked for it. Otherwise a fake Tor may still hang, so it
    // is stopped and the background tasks are waited for while the recorder and the log capture
    // still exist. The result of Stop is dropped because it fails when the process has already
    // gone.
    if (manager_) {
      (void)manager_->Stop();
      EXPECT_TRUE(tasks_->Wait(std::chrono::seconds(10)));
    }
  }

  // Tor as the fake tool plays it: lines on standard output, then hang (or exit).
  void script(const std::vector<std::string>& lines, bool hang = true) {
    // With hang false the fake Tor exits by itself after its last line, which the manager sees as
    // an exit nobody asked for.
    nlohmann::json rule{{"lines", nlohmann::json::array()}, {"hang", hang}};
    for (const auto& line : lines)
      rule["lines"].push_back({{"after_ms", 20}, {"stdout", line + "\n"}});
    // The file is replaced as a whole, so a test can call this again between two runs to give the
    // second Tor a different behaviour. The inner braces make a list holding the single rule.
    vpnombrix::testing::WriteFile(tools_.Dir() / "script.json",
                                  nlohmann::json{{"tor.exe", {rule}}}.dump());
  }
  std::shared_ptr<TorManager>& manager() {
    // Set options_ before the first call: New is given them here, and later calls return the same
    // manager.
    if (!manager_) manager_ = TorManager::New(options_, tasks_);
    return manager_;
  }
  // One entry for each recorded launch, including processes that have since ended, so its size
  // tells how many Tors were started in all.
  std::vector<long long> pids() const {
    std::vector<long long> out;
    for (const auto& call : tools_.Calls()) out.push_back(call.pid);
    return out;
  }

  FakeTools tools_;
  LogCapture log_;
  EventRecorder events_;
  ManagerOptions options_;
  // Shared with the manager, whose background work counts here; waiting on it is how a test knows
  // that the work of a run is over.
  std::shared_ptr<tasks::TaskGroup> tasks_ = tasks::TaskGroup::Make();
  // Declared last so that it is destroyed first, before the task group, the recorder and the log
  // capture.
  std::shared_ptr<TorManager> manager_;
};

// A whole run in order: the boot line changes nothing, the ready line brings "connected", and a
// stop brings two rounds of events, one from the stop and one from the clean-up after the exit.
TEST_F(ManagerTest, ConnectThenStopAnnouncesEveryStatusInOrder) {
  script({kBoot, kReady});
  ASSERT_TRUE(manager()->Start(true));
  ASSERT_TRUE(events_.WaitFor("connected"));
  // The comparison covers the full history, so an extra or repeated event fails the test as much
  // as a missing one.
  EXPECT_EQ(events_.Lines(),
            (std::vector<std::string>{Line("output", output(kBoot)), Line("output", output(kReady)),
                                      Line("update", status("connected")), "connected"}));
  EXPECT_EQ(manager()->Status(), "connected");
  ASSERT_TRUE(vpnombrix::testing::WaitUntil([&] { return pids().size() == 1; }));
  auto pid = pids().front();
  EXPECT_EQ(tools_.Calls().front().cwd, options_.workingDir.string());
  EXPECT_TRUE(tools_.Calls().front().args.empty());

  ASSERT_TRUE(manager()->Stop());
  // The first "disconnected" belongs to Stop and follows the "disconnecting" status; the second
  // ends the clean-up. Waiting for only one would let the comparison below run before the clean-up
  // had published.
  ASSERT_TRUE(events_.WaitFor("disconnected", 2));
  EXPECT_EQ(events_.Lines(),
            (std::vector<std::string>{Line("output", output(kBoot)), Line("output", output(kReady)),
                                      Line("update", status("connected")), "connected",
                                      Line("update", status("disconnecting")), "disconnected",
                                      Line("update", status("disconnected")), "disconnected"}));
  EXPECT_FALSE(testing::ProcessAlive(pid));
  // An exit that follows a stop is expected and must not be logged as unexpected.
  EXPECT_TRUE(log_.With("tor: Unexpected proxy exit 2").empty());
  EXPECT_EQ(log_.With("tor: Connecting").size(), 1u);
  EXPECT_EQ(log_.With("tor: Disconnecting").size(), 1u);
  // The "tor: Disconnected" line is counted only once the tasks have ended, since the last event
  // alone does not show that it has been logged.
  ASSERT_TRUE(tasks_->Wait(std::chrono::seconds(5)));
  EXPECT_EQ(log_.With("tor: Disconnected").size(), 1u);
}

TEST_F(ManagerTest, StartTimeoutKillsATorThatNeverBecomesUsable) {
  // Long enough for the fake Tor to start and print its line even on a loaded machine.
  options_.startTimeout = std::chrono::milliseconds(1000);
  script({kBoot});
  ASSERT_TRUE(manager()->Start(true));
  ASSERT_TRUE(events_.WaitFor("disconnected"));
  // Unlike a stop, a timeout publishes no "disconnecting" and only one "disconnected". The error
  // carries the status as it was when time ran out, "connecting".
  EXPECT_EQ(events_.Lines(),
            (std::vector<std::string>{Line("output", output(kBoot)),
                                      Line("timeout_error", status("connecting")),
                                      Line("update", status("disconnected")), "disconnected"}));
  ASSERT_EQ(pids().size(), 1u);
  EXPECT_FALSE(testing::ProcessAlive(pids().front()));
}

TEST_F(ManagerTest, StartTimeoutIsAnnouncedBeforeTheCleanUpOfTheKilledTor) {
  // Past the clean-up's hold-back, which would delay it beyond the pause below.
  options_.startTimeout = std::chrono::milliseconds(1000);
  // No lines at all: the fake Tor just hangs, so the timeout is the first thing to publish an
  // event.
  script({});
  // A listener whose wake-up holds up the publication of "timeout_error" (as a timeout watcher
  // that the machine does not run for a while): the clean-up of the exit that the kill brings
  // must not have begun (its first step is the status) when the publication goes on.
  std::mutex seenMutex;
  std::vector<std::string> statusAfterPause;
  auto slow = event::NewListener();
  // The callback holds its own listener weakly, since a shared pointer would form a cycle that
  // keeps the listener alive. The plain manager pointer is enough because the fixture owns the
  // manager beyond this test body.
  slow->SetWakeUp([weak = std::weak_ptr<event::Listener>(slow), &seenMutex, &statusAfterPause,
                   torManager = manager().get()] {
    auto listener = weak.lock();
    if (!listener) return;
    auto events = listener->TakeAll();
    if (!events) return;
    for (const auto& e : *events) {
      if (e->Type != "timeout_error") continue;
      // The status is read after the pause. Had the clean-up gone ahead meanwhile, it would read
      // "disconnected" instead of "connecting".
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The wake-up runs on the publishing thread while the test thread reads the vector later.
      // The lock is taken after the sleep, so it covers only the append.
      std::lock_guard lock(seenMutex);
      statusAfterPause.push_back(torManager->Status());
    }
  });
  slow->Listen();
  ASSERT_TRUE(manager()->Start(true));
  ASSERT_TRUE(events_.WaitFor("disconnected"));
  // The timeout watcher (whose publication calls the wake-up) has ended too.
  ASSERT_TRUE(tasks_->Wait(std::chrono::seconds(10)));
  slow->Close();
  {
    std::lock_guard lock(seenMutex);
    // Exactly one entry also shows that the timeout was announced once.
    EXPECT_EQ(statusAfterPause, std::vector<std::string>{"connecting"});
  }
  EXPECT_EQ(events_.Lines(),
            (std::vector<std::string>{Line("timeout_error", status("connecting")),
                                      Line("update", status("disconnected")), "disconnected"}));
  ASSERT_EQ(pids().size(), 1u);
  EXPECT_FALSE(testing::ProcessAlive(pids().front()));
}

TEST_F(ManagerTest, StartTimeoutSparesATorThatBecameUsable) {
  options_.startTimeout = std::chrono::milliseconds(1000);
  script({kReady});
  ASSERT_TRUE(manager()->Start(true));
  ASSERT_TRUE(events_.WaitFor("connected"));
  // Past the timeout: nothing may have happened to the usable Tor.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(manager()->Status(), "connected");
  EXPECT_EQ(events_.Lines(),
            (std::vector<std::string>{Line("output", output(kReady)),
                                      Line("update", status("connected")), "connected"}));
  ASSERT_EQ(pids().size(), 1u);
  EXPECT_TRUE(testing::ProcessAlive(pids().front()));
}

// A stop marks its run's exit as expected. That mark must not carry over to the next run, whose
// own exit has to be logged as unexpected.
TEST_F(ManagerTest, StopMarkOfAnEarlierRunDoesNotHideAnUnexpectedExit) {
  script({kReady});
  ASSERT_TRUE(manager()->Start(true));
  ASSERT_TRUE(events_.WaitFor("connected"));
  ASSERT_TRUE(manager()->Stop());
  ASSERT_TRUE(events_.WaitFor("disconnected", 2));
  ASSERT_TRUE(tasks_->Wait(std::chrono::seconds(5)));
  EXPECT_TRUE(log_.With("tor: Unexpected proxy exit 2").empty());

  // This Tor prints one line and exits without a stop.
  script({kBoot}, /*hang=*/false);
  ASSERT_TRUE(manager()->Start(false));
  // The third in all: two came from the stopped first run, one comes from this exit.
  ASSERT_TRUE(events_.WaitFor("disconnected", 3));
  ASSERT_TRUE(tasks_->Wait(std::chrono::seconds(5)));
  EXPECT_EQ(log_.With("tor: Unexpected proxy exit 2").size(), 1u);
  auto lines = events_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{Line("output", output(kBoot)),
                                      Line("update", status("disconnected")), "disconnected"}));

  // A stop after the exit was cleaned up: announced, the kill fails, no clean-up follows.
  auto stopped = manager()->Stop();
  // Stop reports the failed kill as an error, yet it has already published its events. With no
  // exit left to clean up, the status stays at "disconnecting".
  ASSERT_FALSE(stopped);
  EXPECT_NE(dynamic_cast<const ExecError*>(stopped.error().get()), nullptr);
  EXPECT_EQ(static_cast<const errortypes::StackError&>(*stopped.error()).GetMessage(),
            "tor: Failed to stop tor");
  ASSERT_TRUE(tasks_->Wait(std::chrono::seconds(5)));
  EXPECT_EQ(manager()->Status(), "disconnecting");
  EXPECT_EQ(events_.Lines().back(), "disconnected");
  EXPECT_EQ(events_.Lines()[events_.Lines().size() - 2], Line("update", status("disconnecting")));
}

// One case of a second Start; the base, filled by the first inner braces, holds the name the test
// is shown under.
struct SecondStartCase : vpnombrix::testing::NamedCase<SecondStartCase> {
  // What Tor prints (it then hangs); with the ready line the first run is connected.
  std::vector<std::string> lines;
  // A stop between the two starts.
  bool stopBetween;
  // Tor processes launched in all.
  std::size_t processes;
};
class SecondStartTest : public ManagerTest,
                        public ::testing::WithParamInterface<SecondStartCase> {};

TEST_P(SecondStartTest, LeavesNoTorThatAStopCannotReach) {
  const auto& param = GetParam();
  // The last scripted line decides whether the first run connects, and so which event to wait for.
  const bool ready = param.lines.back() == kReady;
  script(param.lines);
  // Without the start timeout, so that nothing but a stop ends a Tor.
  ASSERT_TRUE(manager()->Start(false));
  ASSERT_TRUE(events_.WaitFor(ready ? "connected" : "output"));
  ASSERT_TRUE(vpnombrix::testing::WaitUntil([&] { return pids().size() == 1; }));
  if (param.stopBetween) {
    ASSERT_TRUE(manager()->Stop());
  }
  // Marks where the first run's events end. For the connected case that is 4 (two outputs, the
  // update, "connected"), so the comparison below sees only what the second Start published.
  const auto before = events_.Lines().size();

  ASSERT_TRUE(manager()->Start(false));
  // One launch in all means the second Start kept the live run; two mean it launched another.
  const bool kept = param.processes == 1;
  if (kept && ready) {
    // The live run's state is announced again, since its ready line will not come again.
    ASSERT_TRUE(events_.WaitFor("connected", 2));
    auto lines = events_.Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              (std::vector<std::string>{Line("update", status("connected")), "connected"}));
    EXPECT_EQ(manager()->Status(), "connected");
  }
  if (kept && !ready) {
    EXPECT_EQ(manager()->Status(), "connecting");
  }
  EXPECT_EQ(log_.With("tor: Already running").size(), kept ? 1u : 0u);
  ASSERT_TRUE(vpnombrix::testing::WaitUntil([&] { return pids().size() == param.processes; }));

  ASSERT_TRUE(manager()->Stop());
  ASSERT_TRUE(tasks_->Wait(std::chrono::seconds(10)));
  // Counted again after all tasks have ended, since the wait above is met at once when one process
  // is expected and would miss a late second launch.
  EXPECT_EQ(pids().size(), param.processes);
  for (auto pid : pids()) EXPECT_FALSE(testing::ProcessAlive(pid)) << pid;
}

// In the last case the second Start follows Stop directly, without waiting for the first run's
// clean-up events.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecondStartTest,
    ::testing::Values(SecondStartCase{{"WhileConnectingKeepsTheRun"}, {kBoot}, false, 1},
                      SecondStartCase{
                          {"WhileConnectedKeepsTheRunAndAnnouncesIt"}, {kBoot, kReady}, false, 1},
                      SecondStartCase{{"AfterAStopLaunchesAnew"}, {kBoot, kReady}, true, 2}),
    vpnombrix::testing::CaseName);

// The page is found from the executable's folder by going up one level: for root/bin it is
// root/templates/404.html.
TEST(ManagerOptionsTest, NotFoundPageIsReadBesideTheExecutableWhateverTheWorkingFolder) {
  vpnombrix::testing::TempDir root;
  std::filesystem::create_directories(root / "templates");
  vpnombrix::testing::WriteFile(root / "templates" / "404.html", "<p>not here</p>\n");
  settings::Timings timings;
  timings.torSocksAddress = "127.0.0.1:" + std::to_string(testing::FreePort());
  timings.torHttpProxyAddress = "127.0.0.1:0";
  timings.torHttpsProxyAddress = "127.0.0.1:0";
  auto options = OptionsFor(utils::Locations(false, root / "bin", root / "machine"), timings);
  EXPECT_EQ(options.proxy.notFoundPage, root / "templates" / "404.html");
  // The working folder has no such page: only the one beside the executable can answer.
  ASSERT_NE(std::filesystem::current_path(), root / "bin");
  testing::ConsoleCapture console;
  auto manager = TorManager::New(options, tasks::TaskGroup::Make());
  manager->Init();
  ASSERT_NE(manager->HttpProxyPort(), 0);
  vpnombrix::testing::Connection connection(manager->HttpProxyPort());
  // The request line holds the full URL, the form a client uses when talking to a proxy.
  connection.Send("GET http://example.onion/ HTTP/1.1\r\nHost: example.onion\r\n\r\n");
  // The expected bytes are the page alone, with no status line or headers before it.
  EXPECT_EQ(connection.ReadBytes(1 << 16, std::chrono::seconds(10)), "<p>not here</p>\n");
}

// A Tor that cannot be launched is reported twice: at once through the result of Start, and later
// through the same closing events as an ended run.
TEST_F(ManagerTest, StartFailureCleansUpOneSecondAfterTheStart) {
  options_.executable = tools_.Dir() / "missing" / "tor.exe";
  auto started = std::chrono::steady_clock::now();
  auto result = manager()->Start(true);
  ASSERT_FALSE(result);
  EXPECT_NE(dynamic_cast<const ExecError*>(result.error().get()), nullptr);
  ASSERT_TRUE(events_.WaitFor("disconnected"));
  auto records = events_.Records();
  ASSERT_EQ(events_.Lines(),
            (std::vector<std::string>{Line("update", status("disconnected")), "disconnected"}));
  // The clock was read before Start, and the first event is the status update, so the whole
  // clean-up is held back, not just its end.
  EXPECT_GE(records.front().at - started, std::chrono::seconds(1));
  EXPECT_TRUE(log_.With("tor: Unexpected proxy exit 2").empty());
}

// Before any run a stop succeeds silently and the status stays empty, unlike a stop after a run
// has ended, which announces itself and fails.
TEST_F(ManagerTest, StopWhenTorNeverRanDoesNothing) {
  EXPECT_TRUE(manager()->Stop());
  EXPECT_TRUE(tasks_->Wait(std::chrono::seconds(1)));
  EXPECT_TRUE(events_.Lines().empty());
  EXPECT_TRUE(log_.Entries().empty());
  EXPECT_EQ(manager()->Status(), "");
}

// The 5000 characters arrive as 4096 and 904, with the line ending removed. The empty line after
// them gives no event, standard error is read too, and "last" is delivered although no newline
// ends it.
TEST_F(ManagerTest, ReadersSplitLongLinesAndSkipEmptyOnes) {
  std::string longLine(5000, 'x');
  nlohmann::json rule{{"lines",
                       {{{"after_ms", 10}, {"stdout", longLine + "\r\n\r\n"}},
                        {{"after_ms", 50}, {"stderr", "warn one\r\nwarn two\n"}},
                        {{"after_ms", 50}, {"stdout", "last"}}}},
                      {"hang", false}};
  vpnombrix::testing::WriteFile(tools_.Dir() / "script.json",
                                nlohmann::json{{"tor.exe", {rule}}}.dump());
  ASSERT_TRUE(manager()->Start(false));
  ASSERT_TRUE(events_.WaitFor("disconnected"));
  std::vector<std::string> outputs;
  for (const auto& r : events_.Records()) {
    if (r.type == "output") outputs.push_back(r.data["output"]);
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{std::string(4096, 'x'), std::string(904, 'x'),
                                               "warn one", "warn two", "last"}));
}

TEST_F(ManagerTest, InitStartsTheProxiesOnce) {
  manager()->Init();
  auto http = manager()->HttpProxyPort();
  auto https = manager()->HttpsProxyPort();
  EXPECT_NE(http, 0);
  EXPECT_NE(https, 0);
  // The addresses ask for port 0, so proxies started afresh would be likely to show other ports.
  manager()->Init();
  EXPECT_EQ(manager()->HttpProxyPort(), http);
  EXPECT_EQ(manager()->HttpsProxyPort(), https);
  EXPECT_TRUE(log_.Entries().empty());
  EXPECT_TRUE(vpnombrix::testing::WaitUntil(
      [&] { return vpnombrix::testing::Connection::TryConnect(http).has_value(); }));
}

TEST_F(ManagerTest, InitRetriesAfterAProxyFailedToStart) {
  // The HTTPS listener's port is taken: the HTTP proxy serves, and a retry then fails at the
  // HTTP step because its own proxy already holds that port.
  auto busy = testing::FreePort();
  // Creating the server is enough to hold the port; it never has to serve.
  auto blocker = NewHTTPServer("127.0.0.1:" + std::to_string(busy), "127.0.0.1:1");
  ASSERT_TRUE(blocker);
  auto httpPort = testing::FreePort();
  options_.httpProxyAddress = "127.0.0.1:" + std::to_string(httpPort);
  options_.httpsProxyAddress = "127.0.0.1:" + std::to_string(busy);
  manager()->Init();
  EXPECT_EQ(manager()->HttpProxyPort(), httpPort);
  // Port 0 stands for a proxy that is not running.
  EXPECT_EQ(manager()->HttpsProxyPort(), 0);
  EXPECT_EQ(log_.With("TorProxy: HTTPS start error").size(), 1u);
  manager()->Init();
  // The second Init stops at the HTTP step: that error goes from 0 to 1, while the HTTPS error
  // stays at 1 because its step is not reached.
  EXPECT_EQ(log_.With("TorProxy: HTTP start error").size(), 1u);
  EXPECT_EQ(log_.With("TorProxy: HTTPS start error").size(), 1u);
}

}  // namespace
}  // namespace vpnombrix::tor
