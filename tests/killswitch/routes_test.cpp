// The "/killswitch" routes through the router: their answers, the client's wish recorded before
// the handler runs, and the server address list handed to the kill switch.
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "api/register.hpp"
#include "api/services_fixture.hpp"
#include "machine.hpp"

namespace vpnombrix::api {
namespace {

namespace fs = std::filesystem;
using killswitch::testing::Machine;

// The enable route adds these after the provider's addresses, in this order.
const std::vector<std::string> kApiAddresses = {"127.0.0.1:14250", "127.0.0.1:14251",
                                                "127.0.0.1:14252", "127.0.0.1:14253"};

// Runs the routes in-process: a request goes through the real router to the handlers, which work
// on services with a stubbed provider and on a Machine that records the commands they run.
class KillswitchRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::Deployment deployment;
    deployment.apiAddresses = kApiAddresses;
    // The deployment is copied into a shared constant object here, so its addresses have to be
    // filled in before this call.
    services_ =
        vpnombrix::testing::NewServices(utils::Locations::Make(false), {},
                                        std::make_shared<const settings::Deployment>(deployment));
    // The stub notes the enabled flag at the moment it is called. That is the only way to see the
    // order of events inside one request, since the flag is already set by the time the answer
    // arrives.
    services_->providerServerIPs = [this]() -> errortypes::Result<std::vector<std::string>> {
      flagSeenByProvider_ = services_->killswitchEnabled.load();
      ++providerCalls_;
      if (!providerError_.empty()) {
        return errortypes::Fail(errortypes::PlainCause(providerError_));
      }
      return providerIps_;
    };
    RegisterKillswitch(router_, *services_);
  }

  Context serve(const std::string& target) {
    // 11 is how Beast writes HTTP version 1.1.
    Context ctx(Request{http::verb::get, target, 11});
    router_.Serve(ctx);
    return ctx;
  }
  static std::string reply(const Context& ctx) {
    return std::to_string(ctx.StatusCode()) + " " + ctx.ResponseBody();
  }
  // Counts every step the Machine recorded, PowerShell commands as well as netsh ones.
  std::size_t netshCalls() const { return m_.Steps().size(); }

  // Declared first, so it is destroyed after the router and the services that use it.
  Machine m_;
  Router router_;
  std::shared_ptr<Services> services_;
  // The leading space and the empty entry are there to show that the route passes the provider's
  // list on without trimming or filtering it.
  std::vector<std::string> providerIps_ = {"10.1.1.1", " 10.2.2.2", ""};
  std::string providerError_;
  int providerCalls_ = 0;
  bool flagSeenByProvider_ = false;
};

// The status answer says enabled even after a disable, so clients can't learn the real state from
// it. Paths are matched with their case, hence the 404, and that request adds no entry to the two
// status calls in the log.
TEST_F(KillswitchRoutes, StatusAndConfigAnswersAreFixed) {
  const std::string status = R"(200 {"status":"ok","data":{"enabled":true}})";
  EXPECT_EQ(reply(serve("/killswitch/status")), status);
  EXPECT_EQ(reply(serve("/killswitch/config")), R"(200 {"status":"ok","data":""})");
  ASSERT_EQ(reply(serve("/killswitch/enable?start=yes")), R"(200 {"status":"ok"})");
  ASSERT_EQ(reply(serve("/killswitch/disable?end=yes")), R"(200 {"status":"ok"})");
  EXPECT_EQ(reply(serve("/killswitch/status")), status);
  EXPECT_EQ(serve("/KILLSWITCH/status").StatusCode(), 404);
  EXPECT_EQ(m_.log_.With("Handler: /killswitch/status").size(), 2u);
  EXPECT_EQ(m_.log_.With("Handler: /killswitch/config").size(), 1u);
}

TEST_F(KillswitchRoutes, EnableStartsOnlyForExactlyYes) {
  struct Case {
    std::string target;
    bool starts;
  };
  const std::vector<Case> cases = {{"/killswitch/enable?start=yes", true},
                                   {"/killswitch/enable?start=YES", false},
                                   {"/killswitch/enable?start=true", false},
                                   {"/killswitch/enable?start=", false},
                                   {"/killswitch/enable", false},
                                   {"/killswitch/enable?other=yes", false}};
  for (const auto& c : cases) {
    Machine m;
    // An earlier case may have left the manager started, so each one begins by disabling it. The
    // steps are counted after that, which keeps the ones made by Disable out of the difference.
    services_->KillswitchManager->Disable(true).value();  // not started
    const std::size_t before = m.Steps().size();
    EXPECT_EQ(reply(serve(c.target)), R"(200 {"status":"ok"})") << c.target;
    EXPECT_EQ(services_->KillswitchManager->IsStarted(), c.starts) << c.target;
    // A start takes 11 steps and any other value takes none, though the answer is 200 in both
    // cases and the wish is recorded either way.
    EXPECT_EQ(m.Steps().size() - before, c.starts ? 11u : 0u) << c.target;
    EXPECT_TRUE(services_->killswitchEnabled.load());
  }
}

TEST_F(KillswitchRoutes, EnableRecordsTheWishFirstAndKeepsProviderAndApiAddresses) {
  EXPECT_EQ(reply(serve("/killswitch/enable?start=yes")), R"(200 {"status":"ok"})");
  // The provider saw the flag already set, so the wish is stored before the addresses are fetched.
  EXPECT_TRUE(flagSeenByProvider_);
  std::vector<std::string> expected = providerIps_;
  expected.insert(expected.end(), kApiAddresses.begin(), kApiAddresses.end());
  EXPECT_EQ(services_->ServerIPs.Get(), expected);
  EXPECT_EQ(m_.log_.With("Killswitch: enable").at(0).level, logger::Level::Info);
  EXPECT_EQ(m_.log_.With("Handler: /killswitch/enable").at(0).level, logger::Level::Debug);

  // A failing provider: 500 with its text, the list and the kill switch untouched.
  services_->killswitchEnabled = false;
  providerError_ = "connection refused";
  const std::size_t before = netshCalls();
  // The request has no start parameter and still fails, because the provider is asked before start
  // matters. The flag was cleared just above, so finding it true again proves that this failed
  // request set it.
  EXPECT_EQ(reply(serve("/killswitch/enable")),
            R"(500 {"status":"error","error":"connection refused"})");
  EXPECT_TRUE(services_->killswitchEnabled.load());
  EXPECT_EQ(services_->ServerIPs.Get(), expected);
  EXPECT_EQ(netshCalls(), before);
}

TEST_F(KillswitchRoutes, EnableWithoutAProviderFailsWithoutTouchingTheKillswitch) {
  // An empty provider must become an ordinary 500 answer, with no step run and the kill switch not
  // started.
  services_->providerServerIPs = nullptr;
  auto ctx = serve("/killswitch/enable?start=yes");
  EXPECT_EQ(ctx.StatusCode(), 500);
  EXPECT_NE(ctx.ResponseBody().find(R"("status":"error")"), std::string::npos);
  EXPECT_EQ(netshCalls(), 0u);
  EXPECT_FALSE(services_->KillswitchManager->IsStarted());
}

TEST_F(KillswitchRoutes, KillswitchFailuresBecomeErrorAnswers) {
  // The first step to fail is the export during enable; the exit code given here comes back as the
  // error text of the answer.
  m_.FailStep(m_.Export(), 1);
  EXPECT_EQ(reply(serve("/killswitch/enable?start=yes")),
            R"(500 {"status":"error","error":"exit status 1"})");
  EXPECT_TRUE(services_->killswitchEnabled.load());

  m_.FailStep("netsh advfirewall reset", 2);
  EXPECT_EQ(reply(serve("/killswitch/disable?end=yes")),
            R"(500 {"status":"error","error":"exit status 2"})");
  // The wish is already off although the reset failed, while the manager still reports started.
  // The flag holds what the client asked for and IsStarted the manager's own state, so the two can
  // differ after a failure.
  EXPECT_FALSE(services_->killswitchEnabled.load());
  EXPECT_TRUE(services_->KillswitchManager->IsStarted());
  EXPECT_EQ(m_.log_.With("Killswitch: disable").at(0).level, logger::Level::Info);
}

TEST_F(KillswitchRoutes, DisableEndsOnlyForExactlyYes) {
  for (const std::string target : {"/killswitch/disable?end=Yes", "/killswitch/disable"}) {
    ASSERT_TRUE(services_->KillswitchManager->Enable({}, false, true));
    const std::size_t before = netshCalls();
    EXPECT_EQ(reply(serve(target)), R"(200 {"status":"ok"})") << target;
    // Only the unblock step: still started.
    EXPECT_EQ(netshCalls() - before, 1u) << target;
    EXPECT_TRUE(services_->KillswitchManager->IsStarted());
  }
  // The requests in the loop went through the disable route too, so the flag is set again to make
  // the final check depend on this request alone.
  services_->killswitchEnabled = true;
  EXPECT_EQ(reply(serve("/killswitch/disable?end=yes")), R"(200 {"status":"ok"})");
  EXPECT_FALSE(services_->KillswitchManager->IsStarted());
  EXPECT_FALSE(services_->killswitchEnabled.load());
}

TEST(KillswitchRouteTable, RegisteredAsOneBlockBetweenTheTorAndIpv6Groups) {
  auto services = vpnombrix::testing::NewServices(utils::Locations::Make(false), {},
                                                  std::make_shared<const settings::Deployment>());
  Router router;
  Register(router, *services);
  const auto routes = router.Routes();
  auto at = std::find(routes.begin(), routes.end(), "GET /killswitch/status");
  // Stops the test when fewer than four routes are left, as the slice below would otherwise run
  // past the end.
  ASSERT_LE(at + 4, routes.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"GET /killswitch/status", "GET /killswitch/enable",
                                      "GET /killswitch/disable", "GET /killswitch/config"}));
  // The groups registered after it come after, every other route before.
  const std::vector<std::string> later = {"/ipv6/", "/launchd/", "/ombrix/", "/tap/", "/timezone/"};
  // A route is listed as method and path, so the part after the space is compared: "GET /ipv6/x"
  // gives "/ipv6/x".
  auto isLater = [&](const std::string& route) {
    const std::string path = route.substr(route.find(' ') + 1);
    return std::ranges::any_of(later, [&](const std::string& p) { return path.starts_with(p); });
  };
  // The order is checked from both sides. A group newly registered after the kill switch has to be
  // added to the list above, or the second loop fails on it.
  for (auto it = routes.begin(); it != at; ++it) EXPECT_FALSE(isLater(*it)) << *it;
  for (auto it = at + 4; it != routes.end(); ++it) EXPECT_TRUE(isLater(*it)) << *it;
}

}  // namespace
}  // namespace vpnombrix::api
