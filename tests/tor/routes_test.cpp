// The "/tor" routes served through the router, with the fake tool playing Tor, danted standing
// in for Tor's SOCKS port and a loopback origin.
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include <future>

#include "http/server.hpp"
#include "api/services_fixture.hpp"
#include "http_client.hpp"
#include "peers.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// make() must come before serve(): it builds the services and registers the routes. Being separate
// from construction, it lets a test first start its SOCKS server or install a fake tool.
class TorRoutesTest : public ::testing::Test {
 protected:
  void make(const std::string& socks,
            std::uint64_t bodyLimit = settings::Timings{}.torProxyBodyLimit,
            std::chrono::milliseconds pageLimit = settings::Timings{}.torPage) {
    settings::Timings timings;
    timings.torSocksAddress = socks;
    timings.torProxyBodyLimit = bodyLimit;
    timings.torPage = pageLimit;
    // Port 0 lets the system choose free ports, so tests running side by side do not collide; they
    // read the real ones from torManager.
    timings.torHttpProxyAddress = "127.0.0.1:0";
    timings.torHttpsProxyAddress = "127.0.0.1:0";
    timings.torStart = 1s;
    services_ =
        vpnombrix::testing::NewServices(utils::Locations(false, root_.Path(), root_ / "machine"),
                                        timings, std::make_shared<const settings::Deployment>(),
                                        tasks_);
    router_.Use(Errors());
    RegisterTor(router_, *services_);
  }
  ~TorRoutesTest() override {
    // A test that skips or fails before make() leaves services_ null. Otherwise Stop() comes
    // first, so that the tasks behind a Tor or the proxies can end within the wait.
    if (services_) {
      (void)services_->torManager->Stop();
      EXPECT_TRUE(tasks_->Wait(10s));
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
  std::shared_ptr<tasks::TaskGroup> tasks_ = tasks::TaskGroup::Make();
  std::shared_ptr<Services> services_;
};

TEST_F(TorRoutesTest, PageAnswers200WithTheBodyOfA404Page) {
  if (auto why = tor::testing::Danted::Unavailable(); !why.empty()) GTEST_SKIP() << why;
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
  // The page's own text/html is not passed on: the type is set but empty, which differs from
  // unset.
  ASSERT_TRUE(ctx.ContentType().has_value());
  EXPECT_EQ(*ctx.ContentType(), "");
  EXPECT_TRUE(ctx.Errors().empty());
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_TRUE(origin.Requests()[0].starts_with("GET /missing HTTP/1.1\r\n"));
}

TEST_F(TorRoutesTest, PageStreamsAsItArrivesWithTheLengthThePageDeclared) {
  if (auto why = tor::testing::Danted::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  tor::testing::Danted danted;
  ASSERT_FALSE(danted.Address().empty());
  // The origin declares the whole page but sends only its first part, several reads' worth,
  // and then holds the connection until it ends.
  std::string page;
  // Counting numbers make each stretch of the page differ, so a lost or repeated piece would show.
  // The loop stops at 100004 bytes, after the number 18518.
  for (int i = 0; page.size() < 100000; ++i) page += std::to_string(i) + ",";
  const std::string part = page.substr(0, 60000);
  auto origin = std::make_unique<tor::testing::Origin>([&](const std::string&) {
    std::string answer = tor::testing::PlainAnswer(200, "OK", page);
    // Drops the 40004 page bytes beyond part from the end, so the head stays whole and still
    // declares 100004.
    return tor::testing::OriginAnswer{answer.substr(0, answer.size() - (page.size() - part.size())),
                                      true};
  });
  make(danted.Address());
  ServerOptions options;
  options.port = 0;
  // serve() returns only once the handler has finished, so a real server and socket are needed to
  // see bytes arrive while the origin still holds the page open.
  Server server(options, [this](Context& ctx) { router_.Serve(ctx); });
  ASSERT_TRUE(server.Listen());
  // Serve() blocks, so it has its own thread. The checks up to join() are EXPECTs: an ASSERT would
  // return and destroy a joinable thread, which terminates the process.
  std::thread serving([&] { (void)server.Serve(); });

  vpnombrix::testing::Connection conn(server.Port());
  conn.Send("GET /tor/page?url=http%3A%2F%2F" + origin->Host() +
            "%2Fbig HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string head;
  // One byte at a time, so that no body byte is taken with the head and the later read starts
  // exactly at the body. An empty read ends the loop instead of spinning.
  while (!head.ends_with("\r\n\r\n")) {
    auto byte = conn.ReadBytes(1);
    if (byte.empty()) break;
    head += byte;
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos)
      << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  // The origin has not finished, so these 60000 bytes can only have been passed on early.
  // Comparing inside EXPECT_TRUE keeps them out of a failure message.
  EXPECT_TRUE(conn.ReadBytes(part.size()) == part);
  // The page ends short of its length: so does the answer, which the close ends.
  origin.reset();
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_TRUE(server.WaitForTasks(std::chrono::steady_clock::now() + 10s));
  server.Close();
  serving.join();
  // The 200 was already sent, so the short page shows only as the close and this one log line.
  EXPECT_EQ(log_.With("handlers: Handler error").size(), 1u);
}

TEST_F(TorRoutesTest, PageDeclaredBeyondTheBodyLimitAnswers500WithNothingOfIt) {
  if (auto why = tor::testing::Danted::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  tor::testing::Danted danted;
  ASSERT_FALSE(danted.Address().empty());
  tor::testing::Origin origin([](const std::string&) {
    return tor::testing::OriginAnswer{tor::testing::PlainAnswer(200, "OK", std::string(64, 'p'))};
  });
  // 64 bytes against a limit of 63: the smallest page that is too long.
  make(danted.Address(), 63);
  auto ctx = serve("/tor/page?url=http%3A%2F%2F" + origin.Host() + "%2F");
  EXPECT_EQ(ctx.StatusCode(), 500);
  EXPECT_EQ(ctx.ResponseBody(), "");
  EXPECT_EQ(log_.With("handlers: Handler error").size(), 1u);
}

TEST_F(TorRoutesTest, PageThatNeverAnswersFailsAtTheFetchLimit) {
  if (auto why = tor::testing::Danted::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  tor::testing::Danted danted;
  ASSERT_FALSE(danted.Address().empty());
  // The origin reads the request and never says a word until it ends.
  auto origin = std::make_unique<tor::testing::Origin>([](const std::string&) {
    return tor::testing::OriginAnswer{"", true};
  });
  make(danted.Address(), settings::Timings{}.torProxyBodyLimit, 300ms);
  auto answered = std::async(std::launch::async, [&] {
    return serve("/tor/page?url=http%3A%2F%2F" + origin->Host() + "%2Fslow");
  });
  // Well past the limit; without one the request would wait as long as the origin lives.
  bool done = answered.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(done);
  // Ending the origin must come before get(): a fetch still waiting for it would otherwise block
  // get() with no limit. A result released this way says nothing about the fetch limit, so the
  // checks below are skipped.
  origin.reset();
  auto ctx = answered.get();
  if (!done) return;
  EXPECT_EQ(ctx.StatusCode(), 500);
  EXPECT_EQ(ctx.ResponseBody(), "");
  EXPECT_EQ(ctx.Errors().size(), 1u);
  EXPECT_EQ(log_.With("handlers: Handler error").size(), 1u);
}

TEST_F(TorRoutesTest, PageWithTorStoppedAnswers500AndLeavesTheProxiesListening) {
  // Nothing listens on this port, so the SOCKS connection is refused, as with Tor stopped.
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

TEST_F(TorRoutesTest, StartTwiceKeepsTheLiveTorAndOnlyStopStartsTheProxies) {
  vpnombrix::testing::FakeTools tools;
  tools.Install("tor.exe", root_ / "tor");
  // The fake prints 5% and hangs, so the second start meets a live process that has not finished
  // bootstrapping.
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
  ASSERT_TRUE(vpnombrix::testing::WaitUntil([&] { return tools.Calls().size() == 1; }));
  auto calls = tools.Calls();
  EXPECT_EQ(fs::path(calls[0].cwd), root_ / "tor");
  EXPECT_EQ(manager.HttpProxyPort(), 0);
  EXPECT_EQ(log_.With("Handler: /tor/start").size(), 2u);
  EXPECT_EQ(log_.With("tor: Already running").size(), 1u);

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
  // Being first, it also shows that neither start nor the 5% line published an update.
  EXPECT_EQ(updates.front(), tor::testing::Line("update", {{"status", "disconnecting"}}));
  // The one Tor is ended by the stop; no second one was ever launched.
  ASSERT_TRUE(tasks_->Wait(10s));
  EXPECT_EQ(tools.Calls().size(), 1u);
  EXPECT_FALSE(tor::testing::ProcessAlive(calls[0].pid));
}

}  // namespace
}  // namespace vpnombrix::api
