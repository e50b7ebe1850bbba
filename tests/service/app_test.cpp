// The application root built in release mode in a temporary machine folder (the test program's
// folder as the install root, no deployment file beside it): the objects it hands out, and its
// shutdown, which asks the tasks of its group to stop and waits for them up to a deadline.
#include "service/app.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/system.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppTest : public ::testing::Test {
 protected:
  std::string log() const { return testing::ReadFile(machine_ / "vpnombrix.log"); }
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  testing::TempDir machine_;
  testing::ScopedEnv machineEnv_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
};

TEST_F(AppTest, BuildsEveryObjectFromItsOwnValues) {
  App app(Options{});
  EXPECT_FALSE(app.Locations().IsDevelopment());
  EXPECT_EQ(app.Locations().Root(), platform::ExecutableDir());
  EXPECT_EQ(app.Locations().MachineDir(), machine_.Path());
  // The logger writes to the locations' log file from the start line on.
  EXPECT_NE(log().find("[INFO] > main: Service starting | version=\"3.3.6\""), std::string::npos)
      << log();
  EXPECT_TRUE(app.Deployment().apiAddresses.empty());

  api::Services& services = app.Services();
  EXPECT_EQ(services.Tasks(), app.Tasks());
  EXPECT_EQ(services.Locations().MachineDir(), machine_.Path());
  EXPECT_EQ(services.Profiles()->Locations().MachineDir(), machine_.Path());
  EXPECT_EQ(services.KillswitchManager->Paths().root, platform::ExecutableDir());
  EXPECT_EQ(services.KillswitchManager->Paths().machineDir, machine_.Path());
  ASSERT_TRUE(services.ombrixCli);
  ASSERT_TRUE(services.providerServerIPs);
  ASSERT_TRUE(services.torManager);
  // Without deployment settings the provider is not asked: the source fails at once.
  auto addresses = services.providerServerIPs();
  ASSERT_FALSE(addresses.has_value());
  EXPECT_NE(std::string(addresses.error()->what()).find("not set in the deployment settings"),
            std::string::npos);
}

TEST_F(AppTest, ShutdownAsksTheTasksToStopAndWaitsForEveryOne) {
  App app(Options{});
  app.StartSelfTest();
  std::promise<bool> sleptThrough;
  app.Spawn("test: Panic", [&] {
    sleptThrough.set_value(app.Tasks()->SleepUnlessStopping(std::chrono::hours(1)));
  });
  EXPECT_TRUE(app.Shutdown(App::Clock::now() + 10s));
  EXPECT_EQ(app.Tasks()->Running(), 0);
  EXPECT_FALSE(sleptThrough.get_future().get());
  EXPECT_EQ(count("Test: firewall"), 1u);
  // Never served: none of the server's shutdown steps, no further line.
  EXPECT_EQ(count("main: Stopping profiles"), 0u);
  EXPECT_EQ(count("main: Service stopped"), 0u);
  EXPECT_EQ(count("main: Tasks still running"), 0u);
  // Once only.
  EXPECT_TRUE(app.Shutdown(App::Clock::now() + 10s));
}

TEST_F(AppTest, ATaskThatDoesNotEndIsReportedAtTheDeadline) {
  App app(Options{});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app.Spawn("test: Panic", [released] { released.wait(); });
  EXPECT_FALSE(app.Shutdown(App::Clock::now() + 100ms));
  EXPECT_EQ(count("[WARN] > main: Tasks still running at the end of the shutdown | tasks=1"), 1u)
      << log();
  EXPECT_FALSE(app.Shutdown(App::Clock::now() + 10s));
  release.set_value();
  EXPECT_TRUE(app.Tasks()->Wait(10s));
}

}  // namespace
}  // namespace vpnombrix::service
