// The "/tor" routes served through the router, with the fake tool playing Tor, danted standing
// in for Tor's SOCKS port and a loopback origin.
#include <gtest/gtest.h>

#include "handlers/routes.hpp"
#include "http_client.hpp"
#include "peers.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::handlers {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TorRoutesTest : public ::testing::Test {
 protected:
  void make(const std::string& socks) {
    settings::Timings timings;
    timings.torSocksAddress = socks;
    timings.torHttpProxyAddress = "127.0.0.1:0";
    timings.torHttpsProxyAddress = "127.0.0.1:0";
    timings.torStart = 1s;
    services_ = Services::New(utils::Locations(false, root_.Path(), root_ / "machine"), timings,
                              std::make_shared<const settings::Deployment>());
    router_.Use(Errors());
    RegisterTor(router_, *services_);
  }
  ~TorRoutesTest() override {
    if (services_) {
      (void)services_->torManager->Stop();
      EXPECT_TRUE(services_->torManager->WaitForTasks(10s));
    }
  }

  Context serve(const std::string& target) {
    Context ctx(Request{http::verb::get, target, 11});
    router_.Serve(ctx);
    return ctx;
  }

  vpnombrix::testing::TempDir root_;
  vpnombrix::testing::LogCapture log_;
  Router router_;
  std::shared_ptr<Services> services_;
};

TEST_F(TorRoutesTest, PageAnswers200WithTheBodyOfA404Page) {
  if (!tor::testing::Danted::Installed()) GTEST_SKIP() << "danted (Debian's dante-server) is not installed";
  tor::testing::Danted danted;
  ASSERT_FALSE(danted.Address().empty());
  tor::testing::Origin origin([](const std::string&) {
    return tor::testing::OriginAnswer{tor::testing::PlainAnswer(
        404, "Not Found", "no such page here", "Content-Type: text/html\r\nX-Page: 1\r\n")};
  });
  make(danted.Address());
  auto ctx = serve("/tor/page?url=" + std::string("http%3A%2F%2F") + origin.Host() + "%2Fmissing");
  EXPECT_EQ(ctx.StatusCode(), 200);
  EXPECT_EQ(ctx.ResponseBody(), "no such page here");
  ASSERT_TRUE(ctx.ContentType().has_value());
  EXPECT_EQ(*ctx.ContentType(), "");
  EXPECT_TRUE(ctx.Errors().empty());
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_TRUE(origin.Requests()[0].starts_with("GET /missing HTTP/1.1\r\n"));
}

TEST_F(TorRoutesTest, PageWithTorStoppedAnswers500AndLeavesTheProxiesListening) {
  make("127.0.0.1:" + std::to_string(tor::testing::FreePort()));
  auto ctx = serve("/tor/page?url=http%3A%2F%2Fexample.onion%2F");
  EXPECT_EQ(ctx.StatusCode(), 500);
  EXPECT_EQ(ctx.ResponseBody(), "");
  EXPECT_EQ(ctx.Errors().size(), 1u);
  EXPECT_EQ(log_.With("handlers: Handler error").size(), 1u);
  auto& manager = *services_->torManager;
  ASSERT_NE(manager.HttpProxyPort(), 0);
  ASSERT_NE(manager.HttpsProxyPort(), 0);
  EXPECT_TRUE(vpnombrix::testing::Connection::TryConnect(manager.HttpProxyPort()).has_value());
  EXPECT_TRUE(vpnombrix::testing::Connection::TryConnect(manager.HttpsProxyPort()).has_value());
}

TEST_F(TorRoutesTest, StartTwiceRunsTwoTorsAndOnlyStopStartsTheProxies) {
  vpnombrix::testing::FakeTools tools;
  tools.Install("tor.exe", root_ / "tor");
  tools.Script("tor.exe", {{"lines", {{{"stdout", "Bootstrapped 5%\n"}}}}, {"hang", true}});
  make("127.0.0.1:1");
  tor::testing::EventRecorder events;
  auto& manager = *services_->torManager;

  for (int i = 0; i < 2; ++i) {
    auto ctx = serve("/tor/start");
    EXPECT_EQ(ctx.StatusCode(), 200);
    EXPECT_EQ(ctx.ResponseBody(), "");
    EXPECT_FALSE(ctx.Written());
  }
  ASSERT_TRUE(vpnombrix::testing::WaitUntil([&] { return tools.Calls().size() == 2; }));
  auto calls = tools.Calls();
  EXPECT_NE(calls[0].pid, calls[1].pid);
  EXPECT_EQ(fs::path(calls[0].cwd), root_ / "tor");
  EXPECT_EQ(manager.HttpProxyPort(), 0);
  EXPECT_EQ(log_.With("Handler: /tor/start").size(), 2u);

  auto ctx = serve("/tor/stop");
  EXPECT_EQ(ctx.StatusCode(), 200);
  EXPECT_FALSE(ctx.Written());
  EXPECT_NE(manager.HttpProxyPort(), 0);
  EXPECT_NE(manager.HttpsProxyPort(), 0);
  ASSERT_TRUE(events.WaitFor("update", 1));
  std::vector<std::string> updates;
  for (const auto& line : events.Lines()) {
    if (line.starts_with("update")) updates.push_back(line);
  }
  EXPECT_EQ(updates.front(), tor::testing::Line("update", {{"status", "disconnecting"}}));
  // The newest Tor is killed by the stop, the older one by its start timeout.
  ASSERT_TRUE(manager.WaitForTasks(10s));
  for (const auto& call : calls) EXPECT_FALSE(tor::testing::ProcessAlive(call.pid));
}

}  // namespace
}  // namespace vpnombrix::handlers
