// vpnombrix-service as built, run in development mode in a temporary root (binary copied to
// tmp/bin beside the development deployment.json, machine folder, ProgramData and TMPDIR in
// the root) and driven over loopback on its fixed port 14245.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_client.hpp"
#include "platform/process.hpp"
#include "service_process.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr unsigned short kPort = kServicePort;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(ServiceTest, ServesTheControlApiToClientsWithTheKey) {
  ServiceProcess service;
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  const std::string key = service.Key();
  ASSERT_EQ(key.size(), 64u);

  auto ping = Fetch(kPort, "GET", "/ping", Bearer(key));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "");

  auto version = Fetch(kPort, "GET", "/version", Bearer(key));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, "3.3.6");
  EXPECT_EQ(version->Header("content-type"), "text/plain");

  for (const std::string& headers : {std::string{}, Bearer(std::string(64, 'x'))}) {
    auto refused = Fetch(kPort, "GET", "/version", headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, R"({"error":"unauthorized","status":"error"})");
  }

  auto missing = Fetch(kPort, "GET", "/Ping", Bearer(key));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");

  EXPECT_TRUE(service.LogHas("main: Service starting | version=\"3.3.6\""));
  // The self-test tried the development file's loopback addresses.
  EXPECT_TRUE(service.WaitLog("Test: firewall for IP: 127.0.0.1:14251 - "));
  EXPECT_TRUE(service.LogHas("Test: tools tzutil - failed - ("));
}

TEST(ServiceTest, ConfigurationAndStateThroughTheRunningService) {
  ServiceProcess service;
  ASSERT_TRUE(service.WaitListening());
  const std::string key = service.Key();
  auto posted = Fetch(kPort, "POST", "/configuration", Bearer(key), "{\"theme\":\"dark\"}");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(ReadFile(service.Root() / "programdata" / "VPNOmbrix" / "vpnoconfig"),
            "{\"theme\":\"dark\"}");
  auto read = Fetch(kPort, "GET", "/configuration", Bearer(key));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "{\"theme\":\"dark\"}");

  auto state = Fetch(kPort, "GET", "/state?state=connected", Bearer(key));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, "\"\"");
  EXPECT_TRUE(service.WaitLog("State reset | app_state=\"connected\" | service_state=\"\""));
}

TEST(ServiceTest, SignalShutsDownInOrderLettingOpenRequestsFinish) {
  ServiceProcess service;
  ASSERT_TRUE(service.WaitListening());
  const std::string key = service.Key();
  // A request that is still being handled when the signal comes (the wake-up waits ~250 ms).
  Connection open(kPort);
  open.Send("POST /wakeup HTTP/1.1\r\nHost: x\r\n" + Bearer(key) + "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(service.WaitLog("Handler: /wakeup"));
  service.Signal(SIGTERM);
  // Answered (200 or 404 depending on when the last confirmation was) rather than cut off.
  auto reply = open.Read();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->status == 200 || reply->status == 404) << reply->status;
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_FALSE(service.Listening());
  std::string log = service.Log();
  auto at = [&](const std::string& text) { return log.find(text); };
  ASSERT_NE(at("main: Shutting down | signal=\"terminate\""), std::string::npos) << log;
  EXPECT_LT(at("main: Shutting down"), at("main: Server error\nhttp: Server closed"));
  EXPECT_LT(at("main: Server error\nhttp: Server closed"), at("main: Stopping profiles"));
  EXPECT_LT(at("main: Stopping profiles"), at("main: Service stopped"));
  EXPECT_EQ(count(log, "main: Server error"), 1u);
}

TEST(ServiceTest, RestartEndsTheProcessWithoutAnAnswer) {
  ServiceProcess service;
  ASSERT_TRUE(service.WaitListening());
  Connection c(kPort);
  c.Send("GET /restart HTTP/1.1\r\nHost: x\r\n" + Bearer(service.Key()) + "\r\n");
  EXPECT_FALSE(c.Read());
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_FALSE(service.LogHas("main: Shutting down"));
}

TEST(ServiceTest, ATakenPortIsLoggedOnceAndTheProcessKeepsRunning) {
  // Another program holds the port.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  ServiceProcess service;
  ASSERT_TRUE(service.WaitLog("main: Server error"));
  EXPECT_TRUE(service.LogHas("listen tcp 127.0.0.1:14245: bind: Address already in use"));
  // Still running, and it still shuts down in order on a signal.
  EXPECT_FALSE(service.Exited());
  service.Signal(SIGINT);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_EQ(count(service.Log(), "main: Server error"), 1u);
  EXPECT_TRUE(service.LogHas("main: Service stopped"));
  ::close(holder);
}

TEST(ServiceTest, WithoutAnAccessKeyNothingListens) {
  // The key file's place is taken by a folder that cannot be replaced.
  ServiceProcess service({"-dev"}, {}, [](const fs::path& root) {
    fs::create_directories(root / "dev" / "auth" / "keep");
  });
  ASSERT_TRUE(service.WaitLog("main: Run Panic"));
  std::string log = service.Log();
  auto failed = log.find("main: Failed to init auth");
  auto panic = log.find("main: Panic");
  auto runPanic = log.find("main: Run Panic");
  ASSERT_NE(failed, std::string::npos);
  EXPECT_LT(failed, panic);
  EXPECT_LT(panic, runPanic);
  EXPECT_FALSE(service.Listening());
  EXPECT_FALSE(service.Exited());
}

TEST(ServiceTest, StalledClientsAreClosedAndOthersServed) {
  ServiceProcess service({"-dev"}, {{"VPNOMBRIX_TEST_HTTP_TIMEOUT_MS", "300"}});
  ASSERT_TRUE(service.WaitListening());
  Connection stalled(kPort);
  stalled.Send("GET /ping HTTP/1.1\r\nHost: x\r\n");
  Connection oversized(kPort);
  oversized.Send("GET /ping HTTP/1.1\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n");
  auto tooLarge = oversized.Read();
  ASSERT_TRUE(tooLarge);
  EXPECT_EQ(tooLarge->status, 431);
  Connection malformed(kPort);
  malformed.Send("HELLO\r\n\r\n");
  auto bad = malformed.Read();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_TRUE(stalled.WaitClosed());
  auto ping = Fetch(kPort, "GET", "/ping", Bearer(service.Key()));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
}

TEST(ServiceTest, TestTimeoutsAreIgnoredOutsideDevelopmentMode) {
  // Release mode: data in the machine folder; the shortened timeout must not apply, so a
  // stalled client is still open when a shortened timeout would long have closed it.
  ServiceProcess service({}, {{"VPNOMBRIX_TEST_HTTP_TIMEOUT_MS", "50"}});
  ASSERT_TRUE(service.WaitListening());
  Connection stalled(kPort);
  stalled.Send("GET /ping HTTP/1.1\r\nHost: x\r\n");
  EXPECT_FALSE(stalled.WaitClosed(1s));
  EXPECT_TRUE(fs::exists(service.Root() / "machine" / "auth"));
}

TEST(ServiceTest, UnknownOptionsGetUsageAndStatusTwo) {
  for (const std::string option : {"-verbose", "--dev=maybe"}) {
    ServiceProcess service({option});
    EXPECT_EQ(service.Wait(), 2) << option;
    WaitUntil([&] { return service.Stderr().find("development mode") != std::string::npos; });
    std::string err = service.Stderr();
    EXPECT_NE(err.find("-dev"), std::string::npos) << err;
    EXPECT_NE(err.find("development mode"), std::string::npos) << err;
  }
}

// Five hundred clients in the wake-up handshake (each held about 250 ms, far more than there are
// request workers) must not keep "/ping" waiting: it is answered while the wake-ups are still
// queued, every wake-up gets its answer, and the service is still there afterwards.
TEST(ServiceTest, PingIsAnsweredWhileManyWakeupsWait) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2048 && files.rlim_max > files.rlim_cur) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2048);
    ::setrlimit(RLIMIT_NOFILE, &files);  // the service inherits it
  }
  constexpr int kWakeups = 500;
  ServiceProcess service;
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  const std::string key = service.Key();
  // The last confirmation counts from the start of the process: past its freshness, a wake-up
  // with no event stream open always ends in 404.
  std::this_thread::sleep_for(300ms);

  std::vector<std::unique_ptr<Connection>> wakeups;
  for (int i = 0; i < kWakeups; ++i) {
    wakeups.push_back(std::make_unique<Connection>(kPort));
    wakeups.back()->Send("POST /wakeup HTTP/1.1\r\nHost: x\r\n" + Bearer(key) +
                         "Content-Length: 0\r\n\r\n");
  }

  Connection pinger(kPort);
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 20; ++i) {
    auto sent = std::chrono::steady_clock::now();
    pinger.Send("GET /ping HTTP/1.1\r\nHost: x\r\n" + Bearer(key) + "\r\n");
    auto ping = pinger.Read();
    ASSERT_TRUE(ping) << "ping " << i;
    EXPECT_EQ(ping->status, 200);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
    std::this_thread::sleep_for(10ms);
  }
  auto pingsDone = std::chrono::steady_clock::now();

  int answered = 0;
  std::map<int, int> statuses;
  for (auto& connection : wakeups) {
    auto reply = connection->Read(30s);
    ++statuses[reply ? reply->status : 0];
    if (reply && reply->status == 404) ++answered;  // no event stream is open to confirm
  }
  for (auto [status, n] : statuses) RecordProperty("status_" + std::to_string(status), n);
  auto wakeupsDone = std::chrono::steady_clock::now();
  EXPECT_EQ(answered, kWakeups);
  // Queued behind the wake-ups, the pings would have ended after the last of them.
  EXPECT_LT(pingsDone, wakeupsDone);
  RecordProperty("slowest_ping_us",
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));

  auto after = Fetch(kPort, "GET", "/version", Bearer(key));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_FALSE(service.LogHas("Panic"));
}

// A loopback socket of type (SOCK_STREAM listening, or SOCK_DGRAM) on a free port; closed on
// destruction.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int type) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (type == SOCK_STREAM && ::listen(fd_, 16) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot open a loopback socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  unsigned short Port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// The wrapper that stands in for the shipped OpenVPN in development mode.
void InstallOpenVPNWrapper(const fs::path& root) {
  const fs::path dir = root / "bin" / "tools" / "win" / "openvpn";
  fs::create_directories(dir);
  fs::copy_file(VPNOMBRIX_OPENVPN_WRAPPER, dir / "openvpn.exe");
  fs::permissions(dir / "openvpn.exe", fs::perms::owner_all, fs::perm_options::add);
}

// A real OpenVPN server (Debian's) on loopback with a static key, and the service connecting
// to it through the VPN routes.
TEST(OpenVPNTest, ConnectsToARealServerAndStops) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "/dev/net/tun is missing: no tun device";
  if (::geteuid() != 0) GTEST_SKIP() << "opening a tun device needs root";
  if (!platform::LookPath("openvpn")) GTEST_SKIP() << "openvpn is not installed (scripts/setup)";

  TempDir work;
  const auto key = work / "static.key";
  auto generated = platform::Run("openvpn", {"--genkey", "secret", key.string()});
  ASSERT_TRUE(generated.Succeeded()) << generated.output;

  // The server's UDP port: taken from a socket closed just before the server binds it.
  LoopbackSocket udp(SOCK_DGRAM);
  const unsigned short port = udp.Port();
  udp.Close();
  // The reachability probe of the start connects here.
  LoopbackSocket probe(SOCK_STREAM);

  auto server = platform::Child::Start(
      "openvpn",
      {"--dev", "tun", "--proto", "udp", "--local", "127.0.0.1", "--lport", std::to_string(port),
       "--ifconfig", "10.203.0.1", "10.203.0.2", "--secret", key.string(), "--cipher",
       "AES-256-CBC", "--verb", "3"},
      {});
  ASSERT_TRUE(server) << server.error().message();
  std::mutex outputMutex;
  std::string serverOutput;
  auto output = [&] {
    std::lock_guard lock(outputMutex);
    return serverOutput;
  };
  std::thread serverReader([&] {
    char buffer[4096];
    while (auto n = (*server)->Read(platform::Child::Stream::Output, buffer, sizeof buffer)) {
      if (*n == 0) break;
      std::lock_guard lock(outputMutex);
      serverOutput.append(buffer, *n);
    }
  });
  struct StopServer {
    platform::Child& child;
    std::thread& reader;
    ~StopServer() {
      child.Kill();
      child.Wait();
      reader.join();
    }
  } stopServer{**server, serverReader};
  // A machine whose tun device exists but may not be opened here (a container without the
  // right to) cannot run the test.
  ASSERT_TRUE(WaitUntil([&] {
    auto text = output();
    return text.find("TUN/TAP device") != std::string::npos ||
           text.find("Exiting due to fatal error") != std::string::npos;
  })) << output();
  if (output().find("Cannot open TUN/TAP") != std::string::npos) {
    GTEST_SKIP() << "the tun device cannot be opened here:\n" << output();
  }

  ServiceProcess service({"-dev"}, {}, InstallOpenVPNWrapper);
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  const std::string auth = Bearer(service.Key()) + "Content-Type: application/json\r\n";
  const nlohmann::json body{
      {"id", "loop"},
      {"data_udp", "dev tun\nproto udp\nremote 127.0.0.1 " + std::to_string(port) +
                       "\nifconfig 10.203.0.2 10.203.0.1\ncipher AES-256-CBC\n<secret>\n" +
                       ReadFile(key) + "</secret>\n"},
      {"data_tcp", "remote 127.0.0.1 " + std::to_string(probe.Port()) + "\n"},
      {"reconnect", false},
      {"timeout", true},
      {"settings", {{"protocol", "udp"}, {"ip", "127.0.0.1"}}}};
  auto started = Fetch(kPort, "POST", "/vpn/start", auth, body.dump());
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << service.Log();
  EXPECT_EQ(started->body, R"({"status":"ok"})");

  nlohmann::json status;
  const bool connected = WaitUntil(
      [&] {
        auto answer = Fetch(kPort, "GET", "/vpn/status", auth);
        if (!answer) return false;
        status = nlohmann::json::parse(answer->body, nullptr, false);
        return status.contains("loop") && status["loop"]["status"] == "connected";
      },
      30s);
  ASSERT_TRUE(connected) << status.dump() << "\n" << service.Log() << "\nserver:\n" << output();
  EXPECT_EQ(status["loop"]["protocol"], "udp");
  EXPECT_EQ(status["loop"]["server_addr"], "127.0.0.1");
  EXPECT_GT(status["loop"]["timestamp"].get<long long>(), 0);
  auto up = Fetch(kPort, "GET", "/vpn/connected", auth);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, R"({"status":true})");

  auto stopped = Fetch(kPort, "DELETE", "/vpn/stop", auth, R"({"id":"loop"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  EXPECT_TRUE(WaitUntil([&] {
    auto answer = Fetch(kPort, "GET", "/vpn/status", auth);
    return answer && answer->body == "{}";
  }));
  for (const auto& entry : fs::directory_iterator(service.Root() / "dev" / "tmp")) {
    EXPECT_NE(entry.path().filename().string().rfind("loop-", 0), 0u) << entry.path();
  }
  EXPECT_FALSE(service.LogHas("profile: Unexpected profile exit 1"));
}

}  // namespace
}  // namespace vpnombrix::testing
