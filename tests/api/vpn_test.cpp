// The VPN routes and "/stop" served through the router in memory, with a fake OpenVPN under a
// temporary root and the run files in a temporary machine folder.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <signal.h>
#endif

#include <future>
#include <thread>

#include "auth/auth.hpp"
#include "api/register.hpp"
#include "api/routes.hpp"
#include "api/services_fixture.hpp"
#include "support/barrier.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::WaitUntil;

// Short lines without a NUL byte, so this text passes the configuration check that refuses the
// bodies built in AConfigurationOpenVpnWouldReadOtherwiseIsRefusedUnrun.
constexpr const char* kUdpConfig = "client\nproto udp\nremote 127.0.0.1 1194\n";

// The processes alive now (zombies excluded) that were started as program.
#ifdef _WIN32
std::vector<long> RunningAs(const fs::path& program) {
  std::vector<long> pids;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize holds the size of the structure beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    // SYNCHRONIZE is what lets the wait below use this handle. A process that can't be opened is
    // left out of the result rather than reported.
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                   entry.th32ProcessID);
    if (!process) continue;
    wchar_t image[MAX_PATH * 4];
    // In and out: the buffer's capacity in characters going in, the length of the path coming out,
    // which then bounds the string built from image.
    DWORD size = static_cast<DWORD>(std::size(image));
    // A wait of zero milliseconds only asks for the state: a process handle is signalled once the
    // process has ended, so a timeout means it still runs. An ended process can stay listed while
    // someone holds a handle to it.
    const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    if (alive && ::QueryFullProcessImageNameW(process, 0, image, &size)) {
      std::error_code ec;
      // Compares the files themselves, not the spelling of their paths. With the error code a path
      // that can't be resolved counts as no match instead of throwing.
      if (fs::equivalent(fs::path(std::wstring(image, size)), program, ec)) {
        pids.push_back(static_cast<long>(entry.th32ProcessID));
      }
    }
    ::CloseHandle(process);
  }
  ::CloseHandle(snapshot);
  return pids;
}

// A pid that no longer exists gives no handle, and the call then does nothing.
void KillNow(long pid) {
  if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
  }
}
#else
// Compares argv[0] as text, so a process is found only if it was started under exactly the path
// given as program.
std::vector<long> RunningAs(const fs::path& program) {
  std::vector<long> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only the entries of /proc named by digits alone are processes; this also keeps std::stol
    // below from meeting text it can't convert.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::ReadFile(entry.path() / "cmdline");
    // argv[0] ends at the first NUL; a zombie has no command line.
    if (cmdline.substr(0, cmdline.find('\0')) == program.string()) pids.push_back(std::stol(name));
  }
  return pids;
}

// SIGKILL can't be caught or ignored. The result is dropped, so a process that has ended in the
// meantime is no failure.
void KillNow(long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }
#endif

// Runs the routes against a registry, a task group and a fake OpenVPN of its own for each test.
// InstallOpenVPN decides how the fake behaves, StartBody builds a request, serve sends it, and
// RunningAs with OpenVPNProgram shows which processes really live.
class VPNRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the first request, because serve sends auth::Key() with each one.
    ASSERT_TRUE(auth::Init(services_->Locations()));
    Register(router_, *services_);
  }
  // Ends whatever a test left running while the temporary folders and the fake tools still exist:
  // first the profiles leave the registry, then the background tasks get up to ten seconds to
  // finish.
  void TearDown() override {
    StopAllProfiles(*registry());
    EXPECT_TRUE(WaitUntil([&] { return registry()->GetProfiles().empty(); }));
    EXPECT_TRUE(tasks_->Wait(10s));
  }

  const std::shared_ptr<profile::Profiles>& registry() { return services_->Profiles(); }
  // The same place InstallOpenVPN puts the fake, so RunningAs finds the processes started from it.
  fs::path OpenVPNProgram() const { return root_.Path() / "openvpn" / "openvpn.exe"; }

  // With connects the fake prints the line that marks a finished connection; without it the
  // profile stays at "connecting". Either way it hangs, so the process lives until it is stopped.
  void InstallOpenVPN(bool connects) {
    tools_.Install("openvpn.exe", root_.Path() / "openvpn");
    json lines = json::array();
    if (connects) {
      lines.push_back({{"stdout", "Initialization Sequence Completed\n"}});
    }
    tools_.Script("openvpn.exe", {{"lines", lines}, {"hang", true}});
  }

  static json StartBody(const std::string& id, json settings = json::object()) {
    // emplace leaves an existing key alone: settings of {"protocol": "tcp"} stay tcp, and empty
    // settings become udp.
    settings.emplace("protocol", "udp");
    return {{"id", id},         {"data_udp", kUdpConfig}, {"username", "user"},
            {"password", "pw"}, {"reconnect", false},     {"timeout", false},
            {"settings", settings}};
  }

  // Each call builds its own request and context, which is why tests may call this from several
  // threads at once.
  Context serve(const std::string& method, const std::string& target, std::string body = {}) {
    Request req{http::string_to_verb(method), target, 11};
    req.set(http::field::authorization, "Bearer " + auth::Key());
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    Context ctx(std::move(req));
    router_.Serve(ctx);
    return ctx;
  }
  Context serve(const std::string& method, const std::string& target, const json& body) {
    return serve(method, target, body.dump());
  }

  testing::TempDir root_;
  testing::TempDir machine_;
  testing::FakeTools tools_;
  testing::LogCapture log_;
  Router router_;
  // Shared with the services below, so that a test can wait for the work they leave in the
  // background.
  std::shared_ptr<tasks::TaskGroup> tasks_ = tasks::TaskGroup::Make();
  // Built from root_, machine_ and tasks_, so it must stay declared after them; members are
  // initialised in the order of declaration. The empty hooks and the hold-back of zero keep a test
  // from running the real actions or waiting for the clean-up.
  std::shared_ptr<Services> services_ = vpnombrix::testing::NewServices(
      utils::Locations(false, root_.Path(), machine_.Path()), {},
      std::make_shared<const settings::Deployment>(), tasks_,
      {.KillStray = [] {}, .ClearDNSCache = [] {}, .cleanupHoldBack = 0ms});
};

TEST_F(VPNRoutesTest, StartListStopWithTheFilteredIdentifier) {
  InstallOpenVPN(false);
  EXPECT_EQ(serve("GET", "/vpn/status").ResponseBody(), "{}");

  auto started = serve("POST", "/vpn/start", StartBody("my-vpn", {{"dns", "10.0.0.1"}}));
  EXPECT_EQ(started.StatusCode(), 200);
  EXPECT_EQ(started.ResponseBody(), R"({"status":"ok"})");

  auto status = serve("GET", "/vpn/status");
  EXPECT_EQ(status.StatusCode(), 200);
  // ordered_json keeps the keys as they were sent, so the comparison below covers their order too;
  // plain json would sort them.
  auto listed = nlohmann::ordered_json::parse(status.ResponseBody());
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed.contains("myvpn"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed["myvpn"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "protocol", "reconnect", "status", "timestamp",
                                            "server_addr", "client_addr", "kill_switch", "dns",
                                            "custom_dns", "hide_vpn_usage", "ip"}));
  EXPECT_EQ(listed["myvpn"]["status"], "connecting");
  // Still empty at this stage, although the request asked for udp.
  EXPECT_EQ(listed["myvpn"]["protocol"], "");
  EXPECT_EQ(listed["myvpn"]["timestamp"], 0);
  EXPECT_EQ(listed["myvpn"]["dns"], "10.0.0.1");
  // The password given by StartBody must not show up anywhere in the answer.
  EXPECT_EQ(status.ResponseBody().find("pw"), std::string::npos);
  // One for each of the two reads so far. The count has to be taken before the polling further
  // down, which asks for the status again and again.
  EXPECT_EQ(log_.With("Handler: /vpn/status").size(), 2u);
  EXPECT_EQ(serve("GET", "/vpn/connected").ResponseBody(), R"({"status":false})");

  // The profile is registered under the filtered name, and a stop does not filter the one it is
  // given: "my-vpn" is unknown here while "myvpn" is found.
  auto unknown = serve("DELETE", "/vpn/stop", json{{"id", "my-vpn"}});
  EXPECT_EQ(unknown.StatusCode(), 500);
  EXPECT_EQ(unknown.ResponseBody(), R"({"error":"Profile not found","status":"error"})");

  auto stopped = serve("DELETE", "/vpn/stop", json{{"id", "myvpn"}});
  EXPECT_EQ(stopped.StatusCode(), 200);
  EXPECT_EQ(stopped.ResponseBody(), R"({"status":"ok"})");
  EXPECT_TRUE(WaitUntil([&] { return serve("GET", "/vpn/status").ResponseBody() == "{}"; }));
  for (const auto& entry : fs::directory_iterator(machine_.Path())) {
    // rfind from position 0 returns 0 only if the name starts with "myvpn", so this says that no
    // run file of the profile is left.
    EXPECT_NE(entry.path().filename().string().rfind("myvpn", 0), 0u) << entry.path();
  }
}

TEST_F(VPNRoutesTest, ConnectedOnceAProfileIsUp) {
  InstallOpenVPN(true);
  ASSERT_EQ(serve("POST", "/vpn/start", StartBody("a")).StatusCode(), 200);
  // The start may answer before the fake's output has been read, hence the polling.
  EXPECT_TRUE(WaitUntil(
      [&] { return serve("GET", "/vpn/connected").ResponseBody() == R"({"status":true})"; }));
}

TEST_F(VPNRoutesTest, BodiesThatAreNotProfilesAreRefusedWithoutStarting) {
  InstallOpenVPN(false);
  for (const std::string body :
       {"{", "[]", R"({"id":"a","reconnect":"yes"})", R"({"id":7})",
        R"({"id":"a","settings":{"customDns":1}})", R"({"id":"a","settings":"udp"})"}) {
    auto answer = serve("POST", "/vpn/start", body);
    EXPECT_EQ(answer.StatusCode(), 400) << body;
    auto parsed = json::parse(answer.ResponseBody(), nullptr, false);
    EXPECT_EQ(parsed.value("status", ""), "error") << body;
    EXPECT_FALSE(parsed.value("error", "").empty()) << body;
    // A stop reads its body by the same rules: {"id":"a","reconnect":"yes"} is refused for its
    // "reconnect", though its identifier alone would do.
    EXPECT_EQ(serve("DELETE", "/vpn/stop", body).StatusCode(), 400) << body;
  }
  EXPECT_TRUE(registry()->GetProfiles().empty());
  EXPECT_TRUE(tools_.Calls().empty());
}

TEST_F(VPNRoutesTest, AFailedStartAnswers500WithAnEmptyBodyAndLogsTheError) {
  // No OpenVPN installed.
  auto answer = serve("POST", "/vpn/start", StartBody("a"));
  EXPECT_EQ(answer.StatusCode(), 500);
  EXPECT_EQ(answer.ResponseBody(), "");
  auto logged = log_.With("handlers: Handler error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(testing::LogCapture::FieldText(logged[0], "error").find("profile: Failed to start openvpn"),
            std::string::npos);
  // A profile that failed to start must not stay listed.
  EXPECT_TRUE(WaitUntil([&] { return registry()->GetProfiles().empty(); }));
}

TEST_F(VPNRoutesTest, AConfigurationOpenVpnWouldReadOtherwiseIsRefusedUnrun) {
  InstallOpenVPN(false);
  // The length 2 is needed, since a plain literal would end at the NUL. The "#", the NUL and 254
  // "x" make 256 bytes, so "log" begins beyond the 255 bytes named in the other refusal.
  const std::string hidden = std::string("#\0", 2) + std::string(254, 'x') + "log /tmp/x.log\n";
  // The second line is 1 + 300 + 1 = 302 bytes with its "#" and newline, the number the expected
  // error quotes.
  const std::string longLine = "client\n#" + std::string(300, 'x') + "\n";
  struct Refusal {
    json body;
    std::string error;
  };
  auto withTexts = [](std::string udp, std::string tcp) {
    auto body = StartBody("a");
    body["data_udp"] = std::move(udp);
    body["data_tcp"] = std::move(tcp);
    return body;
  };
  // In the second case the UDP text is good and only the TCP text is bad, although the settings
  // ask for udp: both texts are checked, whichever is to be used.
  for (const auto& [body, error] :
       {Refusal{withTexts(hidden, ""),
                "profile: Invalid UDP configuration: line 1 contains a NUL byte"},
        Refusal{withTexts(kUdpConfig, longLine),
                "profile: Invalid TCP configuration: line 2 is 302 bytes long, more than the 255 "
                "bytes that OpenVPN reads as one line"}}) {
    auto answer = serve("POST", "/vpn/start", body);
    EXPECT_EQ(answer.StatusCode(), 400);
    EXPECT_EQ(json::parse(answer.ResponseBody()), (json{{"error", error}, {"status", "error"}}));
  }
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_TRUE(WaitUntil([&] { return registry()->GetProfiles().empty(); }));
  for (const auto& entry : fs::directory_iterator(machine_.Path())) {
    // Run files of profile "a" would start with "a-"; a refused configuration must not have been
    // written out.
    EXPECT_NE(entry.path().filename().string().rfind("a-", 0), 0u) << entry.path();
  }
}

TEST_F(VPNRoutesTest, AStopEndsAPendingStartOfAnUnreachableServer) {
  InstallOpenVPN(false);
  // A TCP server that refuses: the start waits for it.
  json body = StartBody("a", {{"protocol", "tcp"}});
  body["data_udp"] = "";
  body["data_tcp"] = "remote 127.0.0.1 1\n";
  // On a thread of its own, because the start does not answer until the server is reached or the
  // profile is stopped.
  auto pending = std::async(std::launch::async, [&] { return serve("POST", "/vpn/start", body); });
  // The stop below finds the profile only once it is registered.
  ASSERT_TRUE(WaitUntil([&] { return registry()->GetProfile("a") != nullptr; }));
  // Still waiting after 200 ms, so the stop really meets a pending start.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(serve("DELETE", "/vpn/stop", json{{"id", "a"}}).StatusCode(), 200);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto answer = pending.get();
  // A start ended by a stop is answered as a success, not as an error.
  EXPECT_EQ(answer.StatusCode(), 200);
  EXPECT_EQ(answer.ResponseBody(), R"({"status":"ok"})");
  EXPECT_TRUE(tools_.Calls().empty());
}

TEST_F(VPNRoutesTest, StopStopsEveryProfile) {
  // With nothing running the answer is the same "null" as after stopping profiles.
  EXPECT_EQ(serve("POST", "/stop").ResponseBody(), "null");
  InstallOpenVPN(false);
  ASSERT_EQ(serve("POST", "/vpn/start", StartBody("a")).StatusCode(), 200);
  ASSERT_EQ(serve("POST", "/vpn/start", StartBody("b")).StatusCode(), 200);
  auto answer = serve("POST", "/stop");
  EXPECT_EQ(answer.StatusCode(), 200);
  EXPECT_EQ(answer.ResponseBody(), "null");
  EXPECT_TRUE(WaitUntil([&] { return registry()->GetProfiles().empty(); }));
  // One for each profile; the first "/stop" found none to disconnect.
  EXPECT_EQ(log_.With("profile: Disconnecting").size(), 2u);
  EXPECT_EQ(log_.With("Handler: /stop").size(), 2u);
}

TEST_F(VPNRoutesTest, ACustomDnsServerMustBeAnAddress) {
  InstallOpenVPN(false);
  // Each would reach OpenVPN's command line as options of its own.
  // Windows' own address parser takes the last three, which are no addresses either.
  for (const std::string dns : {"--route-nopull", "10.0.0.1 --route-nopull", "dns.example",
                                "10.0.0.1\n--up", "10.0.0.1:53", "10.1", "::ffff:10.0.0.1:53"}) {
    // "dns" is checked only because customDns is true; the last accepted case below sends
    // "--route-nopull" with customDns false and is started.
    auto answer = serve("POST", "/vpn/start", StartBody("a", {{"customDns", true}, {"dns", dns}}));
    EXPECT_EQ(answer.StatusCode(), 400) << dns;
    EXPECT_EQ(answer.ResponseBody(),
              json({{"error", "handlers: Invalid profile: \"dns\" is not an IPv4 or IPv6 address"},
                    {"status", "error"}})
                  .dump())
        << dns;
  }
  EXPECT_TRUE(registry()->GetProfiles().empty());
  EXPECT_TRUE(tools_.Calls().empty());

  // An address with blanks around it, or a value that is not used: started.
  struct Accepted {
    json settings;
    // What the command line must end with. For " 2001:db8::53 " that is the address without its
    // blanks, as an argument of its own.
    std::vector<std::string> tail;
  };
  const Accepted accepted[] = {
      {{{"customDns", true}, {"dns", " 2001:db8::53 "}}, {"--dhcp-option", "DNS", "2001:db8::53"}},
      {{{"customDns", true}, {"dns", "10.0.0.53"}}, {"--dhcp-option", "DNS", "10.0.0.53"}},
      {{{"customDns", true}, {"dns", "::ffff:10.0.0.53"}},
       {"--dhcp-option", "DNS", "::ffff:10.0.0.53"}},
      {{{"customDns", false}, {"dns", "--route-nopull"}}, {"--block-outside-dns"}},
  };
  // The fake's calls add up over the cases, so the second case waits for two of them, the third
  // for three.
  for (std::size_t launches = 1; const auto& c : accepted) {
    ASSERT_EQ(serve("POST", "/vpn/start", StartBody("a", c.settings)).StatusCode(), 200)
        << c.settings;
    ASSERT_TRUE(WaitUntil([&] { return tools_.Calls().size() == launches; }));
    ++launches;
    const auto args = tools_.Calls().back().args;
    // Guards the subtraction below, which would otherwise step in front of the first argument.
    ASSERT_GE(args.size(), c.tail.size());
    EXPECT_TRUE(
        std::equal(c.tail.begin(), c.tail.end(), args.end() - static_cast<long>(c.tail.size())))
        << ::testing::PrintToString(args);
    ASSERT_EQ(serve("DELETE", "/vpn/stop", json{{"id", "a"}}).StatusCode(), 200);
    ASSERT_TRUE(WaitUntil([&] { return registry()->GetProfiles().empty(); }));
    // Every case reuses the identifier "a", so the old process has to be gone before the next
    // start.
    ASSERT_TRUE(WaitUntil([&] { return RunningAs(OpenVPNProgram()).empty(); }));
  }
}

TEST_F(VPNRoutesTest, ConcurrentStartsOfOneIdentifierLeaveOneRunThatAStopEnds) {
  InstallOpenVPN(false);
  constexpr int kStarts = 16;
  // A process that no stop reaches must not outlive the test.
  struct Reap {
    fs::path program;
    // Runs on every way out of the test, a failed ASSERT included, and before TearDown.
    ~Reap() {
      for (long pid : RunningAs(program)) KillNow(pid);
    }
  } reap{OpenVPNProgram()};
  // Several rounds: the starts must meet between look-up and registration.
  for (int round = 0; round < 10; ++round) {
    // Holds each request back until all sixteen threads have arrived, so that they start together.
    testing::Barrier go(kStarts);
    std::vector<std::future<int>> answers;
    for (int i = 0; i < kStarts; ++i) {
      answers.push_back(std::async(std::launch::async, [&] {
        go.ArriveAndWait();
        return serve("POST", "/vpn/start", StartBody("a")).StatusCode();
      }));
    }
    // Starts that lose to a later one still answer 200. get() also waits for each thread, so none
    // is left when the status is read.
    for (auto& answer : answers) EXPECT_EQ(answer.get(), 200);

    auto listed = json::parse(serve("GET", "/vpn/status").ResponseBody());
    EXPECT_EQ(listed.size(), 1u) << listed;
    // Every replaced run ends; only the registered one keeps its OpenVPN.
    ASSERT_TRUE(WaitUntil([&] { return RunningAs(OpenVPNProgram()).size() == 1u; }))
        << RunningAs(OpenVPNProgram()).size() << " running in round " << round;

    EXPECT_EQ(serve("DELETE", "/vpn/stop", json{{"id", "a"}}).StatusCode(), 200);
    ASSERT_TRUE(WaitUntil([&] { return registry()->GetProfiles().empty(); }))
        << "round " << round << ": " << serve("GET", "/vpn/status").ResponseBody() << ", "
        << RunningAs(OpenVPNProgram()).size() << " running";
    // An empty registry does not yet mean that the processes have ended; the task group is awaited
    // first, and only then must no OpenVPN be left.
    ASSERT_TRUE(tasks_->Wait(20s));
    ASSERT_EQ(RunningAs(OpenVPNProgram()), std::vector<long>{}) << "round " << round;
    EXPECT_EQ(serve("GET", "/vpn/status").ResponseBody(), "{}");
  }
}

}  // namespace
}  // namespace vpnombrix::api
