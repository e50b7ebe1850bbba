// The built service (with the sanitizers of its build) stopped by a terminate signal while it is
// busy: a profile connected through the fake OpenVPN, with its DNS re-flushes still pausing; Tor
// starting with the fake tor; and a pinger request whose probes wait on a loopback listener that
// never accepts them. Every task of the service ends before main returns, so the process ends
// with status 0 and neither a sanitizer report nor a leak report.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "http_client.hpp"
#include "service_process.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A loopback listener whose accept queue is full and stays full: further connections get no
// answer to their first packet, so connecting to it waits until the connector gives up.
class StalledListener {
 public:
  StalledListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot open a loopback listener");
    }
    port_ = ntohs(address.sin_port);
    // The one connection that a backlog of 0 admits fills the queue.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      throw std::runtime_error("cannot fill the listener's queue");
    }
  }
  ~StalledListener() {
    ::close(filler_);
    ::close(listener_);
  }
  unsigned short Port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  unsigned short port_ = 0;
};

bool processAlive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::vector<long> pidsOf(const FakeTools& tools, const std::string& name) {
  std::vector<long> pids;
  for (const auto& call : tools.Calls()) {
    if (call.name == name) pids.push_back(call.pid);
  }
  return pids;
}

TEST(ShutdownTest, ATerminateSignalInTheMiddleOfWorkEndsEveryTaskBeforeMainReturns) {
  FakeTools tools;
  tools.Script("openvpn.exe",
               {{"lines", {{{"stdout", "Initialization Sequence Completed\n"}}}}, {"hang", true}});
  tools.Script("tor.exe", {{"lines", {{{"stdout", "Bootstrapped 5%\n"}}}}, {"hang", true}});
  // Development mode: both programs are (root)/tools/win/<name>/<name>.exe beside the executable.
  ServiceProcess service({"-dev"}, {}, [&](const fs::path& root) {
    tools.Install("openvpn.exe", root / "bin" / "tools" / "win" / "openvpn");
    tools.Install("tor.exe", root / "bin" / "tools" / "win" / "tor");
  });
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  const std::string key = service.Key();
  const std::string auth = Bearer(key) + "Content-Type: application/json\r\n";

  const json profile{{"id", "busy"},
                     {"data_udp", "client\nproto udp\nremote 127.0.0.1 1194\n"},
                     {"reconnect", false},
                     {"timeout", true},
                     {"settings", {{"protocol", "udp"}}}};
  auto started = Fetch(kServicePort, "POST", "/vpn/start", auth, profile.dump());
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << service.Log();
  ASSERT_TRUE(WaitUntil([&] {
    auto answer = Fetch(kServicePort, "GET", "/vpn/status", auth);
    if (!answer) return false;
    auto status = json::parse(answer->body, nullptr, false);
    return status.contains("busy") && status["busy"]["status"] == "connected";
  })) << service.Log();

  auto tor = Fetch(kServicePort, "GET", "/tor/start", Bearer(key));
  ASSERT_TRUE(tor);
  EXPECT_EQ(tor->status, 200);
  ASSERT_TRUE(WaitUntil([&] { return pidsOf(tools, "tor.exe").size() == 1; }));
  ASSERT_TRUE(service.WaitLog("tor: "));

  StalledListener stalled;
  const std::string list =
      R"([{"name":"n","country":"C","tcp":true,"tcp_remote_ips":{"127.0.0.1:)" +
      std::to_string(stalled.Port()) + R"(":99999}}])";
  Connection pinger(kServicePort);
  pinger.Send("POST /ombrix/pinger HTTP/1.1\r\nHost: x\r\n" + auth +
              "Content-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list);
  ASSERT_TRUE(service.WaitLog("OmbrixAPI: pinger request"));

  service.Signal(SIGTERM);
  const std::string err = service.StderrAtExit();
  EXPECT_EQ(service.Wait(), 0) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;

  const std::string log = service.Log();
  auto at = [&](const std::string& text) { return log.find(text); };
  ASSERT_NE(at("main: Shutting down | signal=\"terminate\""), std::string::npos) << log;
  // The pinger outlived the server's grace period, and the shutdown still waited for its task:
  // its probe ended (at its own time limit) before the last line.
  EXPECT_NE(at("main: Request tasks still running after the grace period"), std::string::npos)
      << log;
  const std::string probeEnd =
      "IP Connection Check Finished: 127.0.0.1:" + std::to_string(stalled.Port());
  ASSERT_NE(at(probeEnd), std::string::npos) << log;
  EXPECT_LT(at("main: Shutting down"), at(probeEnd));
  EXPECT_LT(at(probeEnd), at("main: Service stopped"));
  EXPECT_LT(at("main: Shutting down"), at("main: Stopping profiles"));
  EXPECT_LT(at("main: Stopping profiles"), at("main: Service stopped"));
  EXPECT_EQ(at("main: Tasks still running"), std::string::npos) << log;
  EXPECT_EQ(at("Panic"), std::string::npos) << log;
  // Neither program outlives the service.
  for (const std::string name : {"openvpn.exe", "tor.exe"}) {
    for (long pid : pidsOf(tools, name)) {
      EXPECT_TRUE(WaitUntil([&] { return !processAlive(pid); })) << name << " outlived the service";
      if (processAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
}

}  // namespace
}  // namespace vpnombrix::testing
