// The control API served as the service serves it: the routes of Register behind the HTTP
// server, which takes each request's plan and the lanes of the route groups from the router.
// The provider is a TLS stand-in on 127.0.0.1 that the tests can make hang.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/auth.hpp"
#include "fixture.hpp"
#include "http/access.hpp"
#include "api/register.hpp"
#include "api/services_fixture.hpp"
#include "http_client.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::api {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::ProviderReply;
using testing::ProviderRequest;

class ServedRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(auth::Init(services_->Locations()));
    std::filesystem::create_directories(programData_.Path() / "VPNOmbrix");
    Register(*router_, *services_);
    ServerOptions options;
    options.port = 0;
    options.admit = Authorized;
    options.tasks.group = tasks_;
    PlanRequests(options, router_);
    server_ =
        std::make_unique<Server>(options, [router = router_](Context& ctx) { router->Serve(ctx); });
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    // Whatever still waits on the provider fails at once, and every task ends.
    stand_.reset();
    server_->Close();
    serving_.join();
    EXPECT_TRUE(server_->WaitForTasks(std::chrono::steady_clock::now() + 60s));
    // The closed server's workers end too, and with them whatever their transfers held.
    EXPECT_TRUE(tasks_->Wait(60s)) << tasks_->Running() << " task(s) left";
  }

  std::string request(const std::string& method, const std::string& target,
                      const std::string& headers = {}) const {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + testing::Bearer(auth::Key()) +
           headers + "\r\n";
  }

  std::size_t laneOf(const std::string& method, const std::string& target) const {
    return router_->Plan(Context(Request{http::string_to_verb(method), target, 11})).lane;
  }


  testing::LogCapture log_;
  testing::TempDir machine_;
  testing::TempDir programData_;
  testing::ScopedEnv machineEnv_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
  testing::ScopedEnv programDataEnv_{"ProgramData", programData_.Path().string()};
  // Every provider request hangs while this is set.
  std::atomic<bool> hang_{true};
  std::unique_ptr<testing::ProviderStandIn> stand_ =
      testing::StandIn([this](const ProviderRequest&) {
        return hang_ ? ProviderReply{.hang = true} : ProviderReply{.status = 404};
      });
  // Provider calls that last for the whole test: only the stand-in's end releases them.
  static settings::Timings timings() {
    settings::Timings t;
    t.providerSecond = std::chrono::minutes(1);
    return t;
  }

  // The one group of the request workers and of every task the services start.
  std::shared_ptr<tasks::TaskGroup> tasks_ = tasks::TaskGroup::Make();
  std::shared_ptr<Services> services_ = vpnombrix::testing::NewServices(
      utils::Locations::Make(false), timings(),
      std::make_shared<const settings::Deployment>(testing::StandInDeployment(stand_->Address())),
      tasks_);
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(ServedRoutesTest, TheGroupsSharesFitTheRequestWorkersTogether) {
  auto lanes = router_->Lanes();
  ASSERT_FALSE(lanes.empty());
  std::size_t running = 0;
  for (const auto& lane : lanes) running += lane.running;
  EXPECT_LE(running, TaskPoolLimits{}.maxWorkers);
  // The groups that may stall each have a lane of their own, apart from the routes that must
  // answer meanwhile.
  const std::vector<std::pair<std::string, std::string>> stalling = {{"GET", "/ombrix/promo"},
                                                                     {"POST", "/ombrix/pinger"},
                                                                     {"GET", "/tor/page"},
                                                                     {"GET", "/killswitch/enable"}};
  const std::vector<std::pair<std::string, std::string>> answering = {{"GET", "/vpn/status"},
                                                                      {"POST", "/vpn/start"},
                                                                      {"GET", "/configuration"},
                                                                      {"POST", "/stop"},
                                                                      {"GET", "/tor/stop"}};
  for (const auto& [method, path] : stalling) {
    for (const auto& [otherMethod, otherPath] : answering) {
      EXPECT_NE(laneOf(method, path), laneOf(otherMethod, otherPath)) << path << " " << otherPath;
    }
  }
}

struct StallCase : testing::NamedCase<StallCase> {
  // A request that waits on the hanging provider.
  std::string target;
};

class StalledGroupTest : public ServedRoutesTest,
                         public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledGroupTest, MoreStalledRequestsThanWorkersLeaveTheOtherGroupsServed) {
  const std::string& target = GetParam().target;
  const std::size_t lane = laneOf("GET", target);
  const LaneLimits limits = router_->Lanes().at(lane);
  const std::size_t stalledCount = TaskPoolLimits{}.maxWorkers + 6;
  std::vector<std::unique_ptr<Connection>> stalled;
  for (std::size_t i = 0; i < stalledCount; ++i) {
    stalled.push_back(std::make_unique<Connection>(server_->Port()));
    stalled.back()->Send(request("GET", target));
  }
  const TaskPool& tasks = server_->Tasks();
  const std::size_t waiting = std::min(stalledCount - limits.running, limits.waiting);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return tasks.Running(lane) == limits.running && tasks.Waiting(lane) == waiting; }));
  ASSERT_TRUE(testing::WaitUntil([&] { return !stand_->Requests().empty(); }));

  // Every route of the other groups answers while the stall holds.
  const std::vector<std::pair<std::string, std::string>> probes = {
      {"GET", "/vpn/status"},        {"GET", "/vpn/connected"},
      {"GET", "/configuration"},     {"POST", "/stop"},
      {"GET", "/killswitch/status"}, {"GET", "/killswitch/disable"},
      {"GET", "/killswitch/config"}, {"GET", "/ping"},
      {"GET", "/version"},           {"GET", "/ombrix/check"}};
  int probed = 0;
  for (const auto& [method, path] : probes) {
    if (laneOf(method, path) == lane &&
        !router_->Quick(Context(Request{http::string_to_verb(method), path, 11}))) {
      continue;  // the stalled group's own routes wait with it
    }
    auto reply = testing::Fetch(server_->Port(), method, path, testing::Bearer(auth::Key()));
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200) << path;
    ++probed;
  }
  EXPECT_GE(probed, 8);
  // The stall still held while they answered.
  EXPECT_EQ(tasks.Running(lane), limits.running);
  EXPECT_EQ(tasks.Waiting(lane), waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Groups, StalledGroupTest,
    ::testing::Values(StallCase{{"ProviderBehindTheSharedLock"}, "/ombrix/promo?code=c&times=1"},
                      StallCase{{"KillSwitchAskingTheProvider"}, "/killswitch/enable"}),
    testing::CaseName);

// A body that cannot be read in full: "/ombrix/pinger" answers it with its own error, other
// routes leave it to the server.
struct UnreadBodyCase : testing::NamedCase<UnreadBodyCase> {
  std::string target;
  std::string headersAndBody;
  bool closeWrite;
  // 0: the server closes without an answer.
  int status;
  // What the pinger logs as the reason (pinger only).
  std::string error;
};

class UnreadBodyTest : public ServedRoutesTest,
                       public ::testing::WithParamInterface<UnreadBodyCase> {};

TEST_P(UnreadBodyTest, OnlyThePingerAnswersPingerDataError) {
  const auto& c = GetParam();
  Connection conn(server_->Port());
  std::string head = request("POST", c.target);
  head.resize(head.size() - 2);  // the blank line comes with the case
  conn.Send(head + c.headersAndBody);
  if (c.closeWrite) conn.CloseWrite();
  auto reply = conn.Read();
  EXPECT_TRUE(conn.WaitClosed());
  const bool pinger = c.target.starts_with("/ombrix/pinger");
  if (c.status == 0) {
    EXPECT_FALSE(reply);
  } else {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  auto logged = log_.With("Pinger data error");
  if (!pinger) {
    EXPECT_TRUE(logged.empty());
    return;
  }
  EXPECT_EQ(reply->body, R"({"error":"Pinger data error","status":"error"})");
  EXPECT_EQ(reply->Header("content-type"), kJsonType);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(testing::LogCapture::FieldText(logged[0], "error"), c.error);
  EXPECT_TRUE(log_.With("Pinger JSON decode error").empty());
}

const std::string kOverTheLimit =
    "Content-Length: " + std::to_string(ServerOptions{}.bodyLimit + 1) + "\r\n\r\n";
const std::string kCutOff = "Content-Length: 100\r\n\r\n[{\"ip\":\"127.0.0.1\"";

INSTANTIATE_TEST_SUITE_P(
    Bodies, UnreadBodyTest,
    ::testing::Values(
        UnreadBodyCase{{"PingerOverTheLimit"},
                       "/ombrix/pinger",
                       kOverTheLimit,
                       false,
                       400,
                       "http: request body too large"},
        UnreadBodyCase{
            {"PingerCutOff"}, "/ombrix/pinger?ip=1&force=1", kCutOff, true, 400, "unexpected EOF"},
        UnreadBodyCase{
            {"ConfigurationOverTheLimit"}, "/configuration", kOverTheLimit, false, 413, ""},
        UnreadBodyCase{{"VpnStartCutOff"}, "/vpn/start", kCutOff, true, 0, ""}),
    testing::CaseName);

}  // namespace
}  // namespace vpnombrix::api
