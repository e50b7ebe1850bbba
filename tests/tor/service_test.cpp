// The built service with the fake tool playing Tor beside it: a Tor started through the control
// API ends with the service's shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include "http_client.hpp"
#include "peers.hpp"
#include "service_process.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::testing {
namespace {

TEST(TorServiceTest, ShutdownEndsTheTorItStarted) {
  FakeTools tools;
  tools.Script("tor.exe", {{"lines", {{{"stdout", "Bootstrapped 5%\n"}}}}, {"hang", true}});
  // Development mode: Tor is (root)/tools/win/tor/tor.exe beside the executable in bin.
  ServiceProcess service({"-dev"}, {}, [&](const std::filesystem::path& root) {
    tools.Install("tor.exe", root / "bin" / "tools" / "win" / "tor");
  });
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  auto started = Fetch(kServicePort, "GET", "/tor/start", Bearer(service.Key()));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200);
  ASSERT_TRUE(WaitUntil([&] { return tools.Calls().size() == 1; }));
  const long pid = tools.Calls().front().pid;
  ASSERT_TRUE(WaitUntil([&] { return tor::testing::ProcessAlive(pid); }));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0) << service.Stderr();
  EXPECT_TRUE(WaitUntil([&] { return !tor::testing::ProcessAlive(pid); }))
      << "Tor outlived the service";
  EXPECT_TRUE(service.LogHas("tor: Disconnecting"));
  if (tor::testing::ProcessAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace vpnombrix::testing
