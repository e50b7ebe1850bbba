// Many clients through one proxy at once, and Start, Stop and Init racing on one manager.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_client.hpp"
#include "peers.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "tor/manager.hpp"
#include "tor/proxy.hpp"

namespace vpnombrix::tor {
namespace {

using namespace std::chrono_literals;

TEST(TorConcurrencyTest, ManyClientsThroughOneProxyEachGetTheirOwnAnswer) {
  if (auto why = testing::Danted::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::Danted danted;
  ASSERT_FALSE(danted.Address().empty());
  // The origin answers each request with its own path.
  testing::Origin origin([](const std::string& request) {
    auto path = request.substr(4, request.find(' ', 4) - 4);
    return testing::OriginAnswer{testing::PlainAnswer(200, "OK", "answer for " + path)};
  });
  testing::ConsoleCapture console;
  auto server = NewHTTPServer("127.0.0.1:0", danted.Address());
  ASSERT_TRUE(server);
  std::thread loop([s = *server] { s->ListenAndServe(""); });

  constexpr int kClients = 16;
  constexpr int kRequests = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRequests; ++r) {
        auto path = "/c" + std::to_string(c) + "r" + std::to_string(r);
        auto reply = vpnombrix::testing::Fetch((*server)->Port(), "GET",
                                               "http://" + origin.Host() + path);
        if (reply && reply->status == 200 && reply->body == "answer for " + path) ++good;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
  EXPECT_EQ(origin.Requests().size(), static_cast<std::size_t>(kClients * kRequests));
  (*server)->Close();
  loop.join();
}

TEST(TorConcurrencyTest, StartStopAndInitRaceOnOneManager) {
  vpnombrix::testing::FakeTools tools;
  vpnombrix::testing::LogCapture log;
  tools.Install("tor.exe", tools.Dir() / "tor");
  tools.Script("tor.exe", {{"lines", {{{"after_ms", 5}, {"stdout", "Bootstrapped 5%\n"}}}},
                           {"hang", true}});
  ManagerOptions options;
  options.workingDir = tools.Dir() / "tor";
  options.executable = options.workingDir / "tor.exe";
  options.httpProxyAddress = "127.0.0.1:0";
  options.httpsProxyAddress = "127.0.0.1:0";
  options.socksAddress = "127.0.0.1:1";
  options.startTimeout = 200ms;
  auto tasks = tasks::TaskGroup::Make();
  auto manager = TorManager::New(options, tasks);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        manager->Init();
        if ((t + i) % 2 == 0) {
          EXPECT_TRUE(manager->Start(true));
        } else {
          (void)manager->Stop();
        }
        (void)manager->ToJson();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every process that started ends: the newest by Stop, the others by their start timeout
  // (none ever becomes usable).
  (void)manager->Stop();
  ASSERT_TRUE(tasks->Wait(30s));
  // Tasks let go of the manager before they count themselves out: the test's reference is
  // the last, so the manager (and its proxies' keys) never ends on a detached thread while
  // the process exits.
  EXPECT_EQ(manager.use_count(), 1);
  for (const auto& call : tools.Calls()) EXPECT_FALSE(testing::ProcessAlive(call.pid));
  EXPECT_NE(manager->HttpProxyPort(), 0);
  EXPECT_NE(manager->HttpsProxyPort(), 0);
  EXPECT_TRUE(log.With("TorProxy: HTTP start error").empty());
  EXPECT_TRUE(log.With("TorProxy: HTTPS start error").empty());
  EXPECT_TRUE(log.With("tor: Panic").empty());
}

}  // namespace
}  // namespace vpnombrix::tor
