// The HTTP server on a free loopback port, driven by raw sockets: limits, timeouts, keep-alive,
// concurrency, the request tasks and graceful shutdown.
#include "http/server.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <boost/asio/write.hpp>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "http/router.hpp"
#include "http_client.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::http {
namespace {

using testing::Connection;
using testing::Fetch;
using namespace std::chrono_literals;

// A gate that handlers wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A server on a free port serving handler, stopped at the end of the test.
class RunningServer {
 public:
  explicit RunningServer(Server::Handler handler, ServerOptions options = {}) {
    options.port = 0;
    server_ = std::make_unique<Server>(options, std::move(handler));
    if (auto listening = server_->Listen(); !listening) {
      throw std::runtime_error(listening.error()->what());
    }
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~RunningServer() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    server_->Close();
    thread_.join();
  }
  unsigned short Port() const { return server_->Port(); }
  Server& Get() { return *server_; }
  const errortypes::Result<>& Served() const { return served_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  errortypes::Result<> served_;
};

void echo(Context& ctx) {
  ctx.String(200, ctx.Method() + " " + ctx.Path() + " " + ctx.Body());
}

std::string get(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

TEST(ServerTest, AnswersAndKeepsTheConnectionForFurtherRequests) {
  RunningServer server(echo);
  Connection c(server.Port());
  for (const std::string path : {"/a", "/b", "/c"}) {
    c.Send(get(path));
    auto reply = c.Read();
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "GET " + path + " ");
    EXPECT_EQ(reply->Header("content-type"), kTextType);
  }
}

TEST(ServerTest, AnswersPipelinedRequestsInOrder) {
  RunningServer server(echo);
  Connection c(server.Port());
  c.Send(get("/first") + "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "GET /first ");
  EXPECT_EQ(second->body, "POST /second body");
}

// An answer to HEAD has the length of the body that it leaves out; a byte of that body on a kept
// connection would be read as the start of the next answer.
TEST(ServerTest, AnswersHeadWithTheLengthAndWithoutTheBody) {
  RunningServer server(echo);
  Connection c(server.Port());
  c.Send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n" + get("/y", "Connection: close\r\n"));
  ASSERT_TRUE(c.WaitClosed());
  const std::string bytes = c.ReadBytes(1 << 20, std::chrono::milliseconds(100));
  const auto headEnd = bytes.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << bytes;
  const std::string head = bytes.substr(0, headEnd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 8"), std::string::npos) << head;  // "HEAD /x "
  const std::string rest = bytes.substr(headEnd + 4);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
  EXPECT_TRUE(rest.ends_with("\r\n\r\nGET /y ")) << rest;
}

TEST(ServerTest, ClosesAfterAnswerWhenTheClientAsksForIt) {
  RunningServer server(echo);
  Connection c(server.Port());
  c.Send(get("/x", "Connection: close\r\n"));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, SendsContinueBeforeReadingAnExpectedBody) {
  RunningServer server(echo);
  Connection c(server.Port());
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send("hello");
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /up hello");
}

struct BadRequestCase : testing::NamedCase<BadRequestCase> {
  std::string request;
  int status;
};

class ServerBadRequestTest : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(ServerBadRequestTest, AnswersWithTheErrorStatusAndCloses) {
  ServerOptions options;
  options.bodyLimit = 1024;
  RunningServer server(echo, options);
  Connection c(server.Port());
  c.Send(GetParam().request);
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, GetParam().status);
  EXPECT_EQ(reply->Header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  // The server goes on serving others.
  auto next = Fetch(server.Port(), "GET", "/after");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ServerBadRequestTest,
    ::testing::Values(
        BadRequestCase{"HeadersOverLimit", get("/", "X-Big: " + std::string(5000, 'a') + "\r\n"),
                       431},
        BadRequestCase{"ManyHeadersOverLimit",
                       get("/",
                           [] {
                             std::string h;
                             for (int i = 0; i < 300; ++i)
                               h += "X-H" + std::to_string(i) + ": 1234567890\r\n";
                             return h;
                           }()),
                       431},
        BadRequestCase{
            "DeclaredBodyOverLimit",
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
            413},
        BadRequestCase{"ChunkedBodyOverLimit",
                       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                           std::string(0x800, 'c') + "\r\n0\r\n\r\n",
                       413},
        BadRequestCase{"GarbageRequestLine", "NOT AN HTTP REQUEST\r\n\r\n", 400},
        BadRequestCase{"BadVersion", "GET / HTTP/9.9.9\r\n\r\n", 400},
        BadRequestCase{"BadContentLength",
                       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        BadRequestCase{"RelativeTarget", "GET version HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        BadRequestCase{"AsteriskTarget", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        BadRequestCase{"AbsoluteTargetWithoutAuthority",
                       "GET http:///ping HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        BadRequestCase{"Http11WithoutHost", "GET /ping HTTP/1.1\r\n\r\n", 400}),
    [](const auto& paramInfo) { return paramInfo.param.name; });

TEST(ServerTest, HeadersJustWithinTheLimitAreServed) {
  RunningServer server(echo);
  std::string base = get("/", "X-Fill: \r\n");
  std::string request = get("/", "X-Fill: " + std::string(4096 - base.size(), 'f') + "\r\n");
  ASSERT_EQ(request.size(), 4096u);
  Connection c(server.Port());
  c.Send(request);
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(ServerTest, ClosesAStalledHalfRequestAfterTheReadTimeout) {
  ServerOptions options;
  options.readTimeout = 200ms;
  RunningServer server(echo, options);
  Connection stalled(server.Port());
  stalled.Send("GET /slow HTTP/1.1\r\nHost: x\r\n");  // Headers never end.
  Connection stalledBody(server.Port());
  stalledBody.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  Connection idle(server.Port());  // Sends nothing at all.
  EXPECT_TRUE(stalled.WaitClosed());
  EXPECT_TRUE(stalledBody.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  // None of them got an answer, and the server still answers others.
  auto reply = Fetch(server.Port(), "GET", "/fine");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(ServerTest, AHandlerThatOverrunsTheWriteTimeoutGetsNoAnswerWritten) {
  ServerOptions options;
  options.writeTimeout = 100ms;
  RunningServer server(
      [](Context& ctx) {
        if (ctx.Path() == "/slow") std::this_thread::sleep_for(400ms);
        ctx.String(200, "done");
      },
      options);
  Connection c(server.Port());
  c.Send(get("/slow"));
  EXPECT_FALSE(c.Read());
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, ABlockedHandlerDoesNotDelayOtherRequests) {
  Gate gate;
  std::atomic<int> blocked{0};
  ServerOptions options;
  options.ioThreads = 1;
  RunningServer server(
      [&](Context& ctx) {
        if (ctx.Path() == "/block") {
          ++blocked;
          gate.Wait();
        }
        ctx.String(200, ctx.Path());
      },
      options);
  // More blocked handlers than any fixed pool would hold, then a request that must pass them.
  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(std::make_unique<Connection>(server.Port()));
    waiting.back()->Send(get("/block"));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return blocked == 16; }));
  auto reply = Fetch(server.Port(), "GET", "/free");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "/free");
  gate.Open();
  for (auto& c : waiting) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/block");
  }
}

// Every request of a connection is served on the one I/O thread that the connection was handed
// to (quick handlers run there); with two I/O threads the connections are spread over both.
class ServerIoThreadsTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(ServerIoThreadsTest, AConnectionStaysOnOneIoThread) {
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> threadsOf;  // by connection
  ServerOptions options;
  options.ioThreads = GetParam();
  options.plan = [](const Context&) { return RequestPlan{.quick = true}; };
  RunningServer server(
      [&](Context& ctx) {
        {
          std::lock_guard lock(mutex);
          threadsOf[ctx.Query("c")].insert(std::this_thread::get_id());
        }
        ctx.String(200, ctx.Query("c"));
      },
      options);
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<Connection>(server.Port()));
  }
  for (int round = 0; round < 3; ++round) {
    // The second round comes pipelined, two requests at once.
    for (int i = 0; i < kConnections; ++i) {
      std::string request = get("/?c=" + std::to_string(i));
      connections[i]->Send(round == 1 ? request + request : request);
    }
    for (int i = 0; i < kConnections; ++i) {
      for (int n = 0; n < (round == 1 ? 2 : 1); ++n) {
        auto reply = connections[i]->Read();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, std::to_string(i));
      }
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(threadsOf.size(), static_cast<std::size_t>(kConnections));
  std::set<std::thread::id> all;
  for (const auto& [connection, threads] : threadsOf) {
    EXPECT_EQ(threads.size(), 1u) << "connection " << connection;
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(all.size(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Threads, ServerIoThreadsTest, ::testing::Values(1u, 2u));

// A connection that keeps sending requests, each within the read timeout of the last answer,
// stays open for longer than the timeout; once it falls silent, the timeout closes it.
TEST(ServerTest, AKeptAliveConnectionIsClosedOnceSilentForTheReadTimeout) {
  ServerOptions options;
  options.readTimeout = 1s;
  RunningServer server(echo, options);
  Connection c(server.Port());
  for (int i = 0; i < 6; ++i) {
    c.Send(get("/n" + std::to_string(i)));
    auto reply = c.Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "GET /n" + std::to_string(i) + " ");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, ServesAThousandConcurrentConnectionsWithoutLosingOne) {
#ifndef _WIN32
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2300 && limit.rlim_max >= 2300) {
    limit.rlim_cur = 2300;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
  RunningServer server(echo);
  constexpr int kClients = 1000;
  std::vector<std::unique_ptr<Connection>> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Connection>(server.Port()));
  // Every connection is open before any request is sent.
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Get().Connections() == kClients; }));
  for (int i = 0; i < kClients; ++i) clients[i]->Send(get("/n" + std::to_string(i)));
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    auto reply = clients[i]->Read();
    if (reply && reply->status == 200 && reply->body == "GET /n" + std::to_string(i) + " ") {
      ++answered;
    }
  }
  EXPECT_EQ(answered, kClients);
}

TEST(ServerTest, GracefulShutdownFinishesActiveRequestsAndRefusesNewOnes) {
  Gate gate;
  std::atomic<bool> started{false};
  auto server = std::make_unique<RunningServer>([&](Context& ctx) {
    if (ctx.Path() == "/slow") {
      started = true;
      gate.Wait();
    }
    ctx.String(200, "finished");
  });
  unsigned short port = server->Port();
  Connection active(port);
  active.Send(get("/slow"));
  Connection idle(port);
  idle.Send(get("/quick"));
  ASSERT_TRUE(idle.Read());
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }));

  errortypes::Result<> shutdownResult =
      errortypes::Fail(std::make_shared<std::runtime_error>("not run"));
  std::thread shutdown(
      [&] { shutdownResult = server->Get().Shutdown(std::chrono::steady_clock::now() + 10s); });
  // The idle connection is closed and nobody new gets in, while the active request waits.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(testing::WaitUntil([&] { return !Connection::TryConnect(port).has_value(); }));
  gate.Open();
  auto reply = active.Read();
  shutdown.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "finished");
  EXPECT_EQ(reply->Header("connection"), "close");
  EXPECT_TRUE(shutdownResult);
  server->Stop();
  ASSERT_FALSE(server->Served());
  EXPECT_STREQ(server->Served().error()->what(), kServerClosed);
}

TEST(ServerTest, ShutdownPastItsDeadlineReportsItAndCloseDropsTheRest) {
  Gate gate;
  std::atomic<bool> started{false};
  RunningServer server([&](Context& ctx) {
    started = true;
    gate.Wait();
    ctx.String(200, "late");
  });
  Connection active(server.Port());
  active.Send(get("/stuck"));
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }));
  auto result = server.Get().Shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(result);
  EXPECT_STREQ(result.error()->what(), "context deadline exceeded");
  server.Get().Close();
  EXPECT_TRUE(active.WaitClosed());
  gate.Open();
  EXPECT_FALSE(active.Read(200ms));
  // The handler still reads the gate as it wakes up.
  EXPECT_TRUE(server.Get().WaitForTasks(std::chrono::steady_clock::now() + 10s));
}

TEST(ServerTest, ListenOnATakenPortFailsWithTheAddress) {
  RunningServer first(echo);
  ServerOptions options;
  options.port = first.Port();
  Server second(options, echo);
  auto listening = second.Listen();
  ASSERT_FALSE(listening);
  const std::string step = "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: ";
#ifdef _WIN32
  // The system's own text follows; Windows words it its own way (and Wine has no text for
  // Winsock's codes at all).
  const std::string text = listening.error()->what();
  EXPECT_EQ(text.substr(0, step.size()), step) << text;
  EXPECT_GT(text.size(), step.size()) << text;
#else
  EXPECT_EQ(std::string(listening.error()->what()), step + "Address already in use");
#endif
}

// The handler gets the socket as a socket starts (blocking, as far as it can tell), with Nagle's
// delay off as on every connection of the server.
TEST(ServerTest, UpgradeHandsTheConnectionToTheHandler) {
  RunningServer server([](Context& ctx) {
    ctx.Upgrade([](boost::beast::tcp_stream stream, Request request) {
      boost::asio::ip::tcp::no_delay noDelay;
      stream.socket().get_option(noDelay);
      std::string greeting = "taken over " + std::string(request.target()) +
                             " no-delay=" + std::to_string(noDelay.value()) +
                             " non-blocking=" + std::to_string(stream.socket().non_blocking());
      boost::asio::write(stream.socket(), boost::asio::buffer(greeting));
      return std::shared_ptr<Upgraded>();
    });
  });
  Connection c(server.Port());
  c.Send(get("/events"));
  const std::string expected = "taken over /events no-delay=1 non-blocking=0";
  EXPECT_EQ(c.ReadBytes(expected.size()), expected);
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, AbsoluteTargetsNameThePathAfterTheAuthorityOnly) {
  RunningServer server(echo);
  struct Case {
    std::string target;
    std::string served;
  };
  for (const auto& c :
       {Case{"http://x?/version", "GET / "}, Case{"http://x:1/a/b?q=/c", "GET /a/b "},
        Case{"https://x", "GET / "}, Case{"/plain#frag", "GET /plain "}}) {
    Connection conn(server.Port());
    conn.Send(get(c.target));
    auto reply = conn.Read();
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->body, c.served) << c.target;
  }
  // HTTP/1.0 needs no Host.
  Connection old(server.Port());
  old.Send("GET /old HTTP/1.0\r\n\r\n");
  auto reply = old.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(ServerTest, TheAccessCheckRunsOnTheHeadersBeforeAnyBodyIsRead) {
  std::atomic<int> handled{0};
  ServerOptions options;
  options.admit = [](const Context& ctx) { return ctx.Header("X-Key") == "k"; };
  RunningServer server(
      [&](Context& ctx) {
        ++handled;
        echo(ctx);
      },
      options);
  // Refused: no "100 Continue", the answer comes before the body is sent, and the connection
  // closes.
  Connection refused(server.Port());
  refused.Send("POST /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto reply = refused.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, R"({"error":"unauthorized","status":"error"})");
  EXPECT_EQ(reply->Header("content-type"), kJsonType);
  EXPECT_TRUE(refused.WaitClosed());
  // Admitted: "100 Continue", then the body is read and served.
  Connection admitted(server.Port());
  admitted.Send(
      "POST /x HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nExpect: 100-continue\r\nContent-Length: "
      "5\r\n\r\n");
  EXPECT_EQ(admitted.ReadBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  admitted.Send("hello");
  auto served = admitted.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "POST /x hello");
  EXPECT_EQ(handled.load(), 1);
}

TEST(ServerTest, PastThePoolAndItsQueueRequestsAreAnsweredBusy) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0};
  ServerOptions options;
  options.tasks.maxWorkers = 1;
  options.tasks.maxQueued = 1;
  RunningServer server(
      [gate, &started](Context& ctx) {
        ++started;
        gate->Wait();
        ctx.String(200, "done");
      },
      options);
  Connection running(server.Port());
  running.Send(get("/a"));
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load() == 1; }));
  Connection queued(server.Port());
  queued.Send(get("/b"));
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Get().Connections() == 2; }));
  Connection refused(server.Port());
  refused.Send(get("/c"));
  auto busy = refused.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"error":"busy","status":"error"})");
  gate->Open();
  for (auto* c : {&running, &queued}) {
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
  }
  // The refused connection stays usable.
  refused.Send(get("/d"));
  auto later = refused.Read();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

// Requests under "/stall" run in lane 1 and wait on a gate; every other request runs in lane 0
// and answers at once.
TEST(ServerTest, AStalledLaneHoldsOnlyItsShareOfTheWorkersAndIsBusyPastItsWaitingLimit) {
  auto gate = std::make_shared<Gate>();
  auto stalled = std::make_shared<std::atomic<int>>(0);
  ServerOptions options;
  options.tasks.maxWorkers = 4;
  options.tasks.lanes = {{.running = 2, .waiting = 8}, {.running = 2, .waiting = 3}};
  options.plan = [](const Context& ctx) {
    return RequestPlan{.lane = ctx.Path().starts_with("/stall/") ? 1u : 0u};
  };
  RunningServer server(
      [gate, stalled](Context& ctx) {
        if (ctx.Path().starts_with("/stall/")) {
          ++*stalled;
          gate->Wait();
        }
        ctx.String(200, ctx.Path());
      },
      options);
  const TaskPool& tasks = server.Get().Tasks();
  // More stalled requests than workers: two run, three wait without holding a worker.
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<Connection>(server.Port()));
    held.back()->Send(get("/stall/" + std::to_string(i)));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return *stalled == 2 && tasks.Waiting(1) == 3; }));
  EXPECT_EQ(tasks.Running(1), 2u);

  // Past the lane's waiting limit the answer is "busy", at once.
  Connection refused(server.Port());
  refused.Send(get("/stall/extra"));
  auto busy = refused.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"error":"busy","status":"error"})");

  // The other lane is served while the stall holds, more requests at once than its share.
  std::vector<std::unique_ptr<Connection>> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(std::make_unique<Connection>(server.Port()));
    others.back()->Send(get("/free/" + std::to_string(i)));
  }
  for (int i = 0; i < 4; ++i) {
    auto reply = others[i]->Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "/free/" + std::to_string(i));
  }
  EXPECT_EQ(*stalled, 2);
  EXPECT_EQ(tasks.Waiting(1), 3u);

  // Released, the waiting requests run in turn and every stalled one is answered.
  gate->Open();
  for (int i = 0; i < 5; ++i) {
    auto reply = held[i]->Read();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->body, "/stall/" + std::to_string(i));
  }
  EXPECT_EQ(*stalled, 5);
  EXPECT_TRUE(server.Get().WaitForTasks(std::chrono::steady_clock::now() + 10s));
}

// A body that cannot be read in full, sent to a route that answers that itself ("/takes") and to
// one that leaves it to the server ("/leaves"). "{path}" in the request stands for either.
struct BodyFailureCase : testing::NamedCase<BodyFailureCase> {
  std::string request;
  // The client ends its sending side after the request.
  bool closeWrite;
  // What the handler of "/takes" learns.
  std::string error;
  // The server's own answer for "/leaves", or 0 when it closes without one.
  int serverStatus;
};

class ServerBodyFailureTest : public ::testing::TestWithParam<BodyFailureCase> {};

TEST_P(ServerBodyFailureTest, OnlyARouteThatTakesBodyFailuresAnswersThemAndTheConnectionCloses) {
  const auto& c = GetParam();
  ServerOptions options;
  options.bodyLimit = 1024;
  options.readTimeout = 300ms;
  options.plan = [](const Context& ctx) {
    return RequestPlan{.takesBodyFailure = ctx.Path() == "/takes"};
  };
  std::atomic<int> handled{0};
  RunningServer server(
      [&](Context& ctx) {
        ++handled;
        if (!ctx.BodyError()) return echo(ctx);
        ctx.String(400, std::string(ctx.BodyError()->what()) + "|" + ctx.Body());
      },
      options);
  auto send = [&](Connection& conn, const std::string& path) {
    std::string request = c.request;
    request.replace(request.find("{path}"), 6, path);
    conn.Send(request);
    if (c.closeWrite) conn.CloseWrite();
  };

  Connection takes(server.Port());
  send(takes, "/takes");
  auto reply = takes.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, c.error + "|");
  EXPECT_EQ(reply->Header("connection"), "close");
  EXPECT_TRUE(takes.WaitClosed());

  Connection leaves(server.Port());
  send(leaves, "/leaves");
  auto own = leaves.Read();
  if (c.serverStatus == 0) {
    EXPECT_FALSE(own) << own->status;
  } else {
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, c.serverStatus);
    EXPECT_EQ(own->Header("content-type"), kTextType);
  }
  EXPECT_TRUE(leaves.WaitClosed());
  EXPECT_EQ(handled.load(), 1);
}

const std::string kPost = "POST {path} HTTP/1.1\r\nHost: x\r\n";

INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerBodyFailureTest,
    ::testing::Values(
        BodyFailureCase{{"DeclaredOverTheLimit"},
                        kPost + "Content-Length: 5000\r\n\r\n",
                        false,
                        "http: request body too large",
                        413},
        // No "100 Continue" comes first: the answer is final.
        BodyFailureCase{{"DeclaredOverTheLimitAwaitingContinue"},
                        kPost + "Content-Length: 5000\r\nExpect: 100-continue\r\n\r\n",
                        false,
                        "http: request body too large",
                        413},
        BodyFailureCase{{"ChunkOverTheLimit"},
                        kPost + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(100, 'c'),
                        false,
                        "http: request body too large",
                        413},
        BodyFailureCase{{"MalformedChunk"},
                        kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
                        false,
                        "bad chunk",
                        400},
        BodyFailureCase{{"CutOffByTheClient"},
                        kPost + "Content-Length: 100\r\n\r\n" + std::string(10, 'p'),
                        true,
                        "unexpected EOF",
                        0},
        BodyFailureCase{{"StoppedBeforeTheReadDeadline"},
                        kPost + "Content-Length: 100\r\n\r\n" + std::string(10, 'p'),
                        false,
                        "i/o timeout",
                        0}),
    testing::CaseName);

// When the system refuses a new thread, the request waits for a worker that exists, or, with
// none, is answered busy; either way the failure is logged and the server goes on.
TEST(ServerTest, AWorkerThatCannotStartIsLoggedAndTheRequestStillAnswered) {
  testing::LogCapture log;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> threadsAllowed{0};
  auto group = tasks::TaskGroup::Make();
  ServerOptions options;
  options.tasks.group = group;
  options.tasks.startThread = [&threadsAllowed](std::function<void()> loop) {
    if (threadsAllowed.fetch_sub(1) <= 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(loop)).detach();
  };
  RunningServer server(
      [gate](Context& ctx) {
        if (ctx.Path() == "/wait") gate->Wait();
        ctx.String(200, "done");
      },
      options);

  // No worker and none can start: busy, and the connection stays usable.
  Connection first(server.Port());
  first.Send(get("/a"));
  auto busy = first.Read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"error":"busy","status":"error"})");
  EXPECT_EQ(log.With("handlers: Cannot start a request task").size(), 1u);
  // A worker that never started does not count.
  EXPECT_EQ(group->Running(), 0);

  // One worker exists and is busy; the next one cannot start: the request waits for it.
  threadsAllowed = 1;
  Connection holder(server.Port());
  holder.Send(get("/wait"));
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Get().Connections() == 2; }));
  first.Send(get("/b"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return log.With("handlers: Cannot start a request task").size() == 2u; }));
  gate->Open();
  for (auto* c : {&holder, &first}) {
    auto reply = c->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "done");
  }
}

// Given a task group, every request worker counts in it from before its start until it has
// ended; the workers of a closed server end, those kept for the next burst too.
TEST(ServerTest, RequestWorkersCountInTheTaskGroupUntilTheClosedServerLetsThemGo) {
  auto group = tasks::TaskGroup::Make();
  ServerOptions options;
  options.tasks.group = group;
  RunningServer server(echo, options);
  auto reply = Fetch(server.Port(), "GET", "/a");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /a ");
  // The worker that served it waits for the next request, counted.
  EXPECT_EQ(server.Get().Tasks().Workers(), 1u);
  EXPECT_EQ(group->Running(), 1);
  server.Stop();
  EXPECT_TRUE(group->Wait(10s)) << group->Running() << " worker(s) left";
  EXPECT_EQ(server.Get().Tasks().Workers(), 0u);
}

TEST(ServerTest, PastTheConnectionLimitNewConnectionsAreClosedWithOneLogLinePerBurst) {
  testing::LogCapture log;
  ServerOptions options;
  options.maxConnections = 2;
  RunningServer server(echo, options);
  Connection a(server.Port());
  Connection b(server.Port());
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Get().Connections() == 2; }));
  for (int i = 0; i < 3; ++i) {
    Connection extra(server.Port());
    EXPECT_TRUE(extra.WaitClosed());
  }
  EXPECT_EQ(log.With("handlers: Connection limit reached, closing new connections").size(), 1u);
  // Room again: served as before.
  a.Send(get("/a", "Connection: close\r\n"));
  ASSERT_TRUE(a.Read());
  ASSERT_TRUE(testing::WaitUntil([&] { return server.Get().Connections() == 1; }));
  auto reply = Fetch(server.Port(), "GET", "/again");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(ServerTest, AFaultOnTheIoThreadIsLoggedAndServingGoesOn) {
  testing::LogCapture log;
  RunningServer server([](Context& ctx) {
    if (ctx.Path() == "/explode") {
      ctx.Upgrade([](boost::beast::tcp_stream, Request) -> std::shared_ptr<Upgraded> {
        throw std::runtime_error("upgrade failed");
      });
      return;
    }
    echo(ctx);
  });
  Connection c(server.Port());
  c.Send(get("/explode"));
  EXPECT_TRUE(c.WaitClosed());
  // The connection closes while the fault unwinds, just before the loop logs it.
  ASSERT_TRUE(testing::WaitUntil([&] { return !log.With("handlers: Server I/O Panic").empty(); }));
  EXPECT_EQ(log.With("handlers: Server I/O Panic").size(), 1u);
  auto reply = Fetch(server.Port(), "GET", "/after");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// An upgraded connection of the tests: waits for whatever the client sends, and closes on its
// own executor when the server shuts down.
class HeldConnection : public Upgraded, public std::enable_shared_from_this<HeldConnection> {
 public:
  explicit HeldConnection(boost::beast::tcp_stream stream) : stream_(std::move(stream)) {}
  void Read() {
    stream_.async_read_some(boost::asio::buffer(buffer_),
                            [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                              if (!ec) self->Read();
                            });
  }
  void Close() override {
    boost::asio::post(stream_.get_executor(),
                      [self = shared_from_this()] { self->stream_.close(); });
  }

 private:
  boost::beast::tcp_stream stream_;
  std::array<char, 64> buffer_{};
};

TEST(ServerTest, CloseEndsUpgradedConnectionsAndSlowTasksFinishSafelyAfterTheServer) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto server = std::make_unique<RunningServer>([gate, finished, started](Context& ctx) {
    if (ctx.Path() == "/events") {
      ctx.Upgrade([](boost::beast::tcp_stream stream, Request) {
        auto held = std::make_shared<HeldConnection>(std::move(stream));
        held->Read();
        return held;
      });
      return;
    }
    *started = true;
    gate->Wait();
    ctx.String(200, "late");
    *finished = true;
  });
  Connection events(server->Port());
  events.Send(get("/events"));
  ASSERT_TRUE(testing::WaitUntil([&] { return server->Get().UpgradedConnections() == 1; }));
  Connection slow(server->Port());
  slow.Send(get("/slow"));
  ASSERT_TRUE(testing::WaitUntil([&] { return started->load(); }));

  auto deadline = std::chrono::steady_clock::now() + 100ms;
  EXPECT_FALSE(server->Get().Shutdown(deadline));
  // The upgraded connection is not waited for, and Close ends it with the rest.
  server->Stop();
  EXPECT_TRUE(events.WaitClosed());
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_EQ(server->Get().UpgradedConnections(), 0u);
  EXPECT_FALSE(server->Get().WaitForTasks(std::chrono::steady_clock::now() + 50ms));
  auto& pending = server->Get();
  gate->Open();
  EXPECT_TRUE(pending.WaitForTasks(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(finished->load());
  server.reset();
}

TEST(ServerTest, ATaskStillRunningWhenTheServerIsDestroyedFinishesSafely) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto server = std::make_unique<RunningServer>([gate, finished, started](Context& ctx) {
    *started = true;
    gate->Wait();
    ctx.String(200, "late");
    *finished = true;
  });
  Connection slow(server->Port());
  slow.Send(get("/slow"));
  ASSERT_TRUE(testing::WaitUntil([&] { return started->load(); }));
  server.reset();  // Close, join, destroy while the handler still runs.
  gate->Open();
  EXPECT_TRUE(testing::WaitUntil([&] { return finished->load(); }));
  EXPECT_TRUE(slow.WaitClosed());
}

// Streamed answers: a producer that gives "hello", waits until the test releases it, then gives
// "world" and ends, or fails instead when told to.
struct Streamer {
  std::optional<std::uint64_t> length;
  bool fail = false;
  Gate released;
  std::atomic<bool> done{false};

  void Serve(Context& ctx) {
    if (ctx.Path() != "/stream") return ctx.String(200, ctx.Path());
    int step = 0;
    ctx.Stream(200, "text/html", length, [&](std::string& chunk) -> errortypes::Result<bool> {
      switch (step++) {
        case 0:
          chunk = "hello";
          return true;
        case 1:
          released.Wait();
          if (fail) return errortypes::Fail(errortypes::PlainCause("page: connection lost"));
          chunk = "world";
          return true;
        default:
          return false;
      }
    });
    done = true;
  }
};

// Reads an answer's head (through the blank line); empty when none came.
std::string readHead(Connection& c) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    auto byte = c.ReadBytes(1, 5s);
    if (byte.empty()) return {};
    head += byte;
  }
  return head;
}

struct StreamCase : testing::NamedCase<StreamCase> {
  std::string request;
  std::optional<std::uint64_t> length;
  std::string framing;  // the head's line that frames the body, or "" for neither
  std::string first;    // the bytes of "hello"
  std::string rest;     // the bytes of "world" and the end
  bool keptAlive;
};

class ServerStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ServerStreamTest, EachPieceReachesTheClientBeforeTheNextIsProduced) {
  const auto& c = GetParam();
  Streamer streamer;
  streamer.length = c.length;
  RunningServer server([&](Context& ctx) { streamer.Serve(ctx); });
  Connection conn(server.Port());
  conn.Send(c.request);
  std::string head = readHead(conn);
  ASSERT_TRUE(head.starts_with(c.request.ends_with("HTTP/1.0\r\n\r\n") ? "HTTP/1.0 200 OK\r\n"
                                                                       : "HTTP/1.1 200 OK\r\n"))
      << head;
  EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos) << head;
  for (const std::string framing : {"Content-Length: 10\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_EQ(head.find(framing) != std::string::npos, framing == c.framing) << head;
  }
  // The producer is held until the first piece has been read here.
  EXPECT_EQ(conn.ReadBytes(c.first.size(), 5s), c.first);
  if (c.keptAlive) conn.Send(get("/after"));  // Arrives while the answer still streams.
  streamer.released.Open();
  EXPECT_EQ(conn.ReadBytes(c.rest.size(), 5s), c.rest);
  ASSERT_TRUE(testing::WaitUntil([&] { return streamer.done.load(); }));
  if (c.keptAlive) {
    auto after = conn.Read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "/after");
  } else {
    EXPECT_TRUE(conn.WaitClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, ServerStreamTest,
                         ::testing::Values(StreamCase{{"DeclaredLength"},
                                                      get("/stream"),
                                                      10,
                                                      "Content-Length: 10\r\n",
                                                      "hello",
                                                      "world",
                                                      true},
                                           StreamCase{{"UnknownLengthIsChunked"},
                                                      get("/stream"),
                                                      std::nullopt,
                                                      "Transfer-Encoding: chunked\r\n",
                                                      "5\r\nhello\r\n",
                                                      "5\r\nworld\r\n0\r\n\r\n",
                                                      true},
                                           StreamCase{
                                               {"UnknownLengthToAnOldClientEndsWithTheClose"},
                                               "GET /stream HTTP/1.0\r\n\r\n",
                                               std::nullopt,
                                               "",
                                               "hello",
                                               "world",
                                               false}),
                         testing::CaseName);

struct StreamFailureCase : testing::NamedCase<StreamFailureCase> {
  std::optional<std::uint64_t> length;
  bool fail;          // the producer fails after "hello", else it ends there
  std::string first;  // the body bytes the client gets before the close
};

class ServerStreamFailureTest : public ::testing::TestWithParam<StreamFailureCase> {};

TEST_P(ServerStreamFailureTest, ABodyCutShortIsClosedWithoutItsEnd) {
  const auto& c = GetParam();
  testing::LogCapture log;
  std::atomic<int> seenStatus{0};
  Router router;
  // Outermost, so that it has seen the status only once Errors has logged.
  router.Use([&](Context& ctx, const std::function<void()>& next) {
    next();
    seenStatus = ctx.StatusCode();
  });
  router.Use(Recovery());
  router.Use(Errors());
  int step = 0;
  router.GET("/stream", [&](Context& ctx) {
    ctx.Stream(200, "text/html", c.length, [&](std::string& chunk) -> errortypes::Result<bool> {
      if (step++ == 0) {
        chunk = "hello";
        return true;
      }
      if (c.fail) return errortypes::Fail(errortypes::PlainCause("page: connection lost"));
      return false;
    });
  });
  RunningServer server([&](Context& ctx) { router.Serve(ctx); });
  Connection conn(server.Port());
  conn.Send(get("/stream"));
  std::string head = readHead(conn);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  // Everything up to the close: the piece, and neither the rest of the length nor a last chunk.
  EXPECT_EQ(conn.ReadBytes(64, 5s), c.first);
  EXPECT_TRUE(conn.WaitClosed());
  ASSERT_TRUE(testing::WaitUntil([&] { return seenStatus != 0; }));
  EXPECT_EQ(seenStatus, 200);
  auto logged = log.With("handlers: Handler error");
  ASSERT_EQ(logged.size(), 1u);
  if (c.fail) {
    EXPECT_NE(testing::LogCapture::FieldText(logged[0], "error").find("page: connection lost"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ServerStreamFailureTest,
    ::testing::Values(StreamFailureCase{{"FailsWithALength"}, 10, true, "hello"},
                      StreamFailureCase{{"FailsChunked"}, std::nullopt, true, "5\r\nhello\r\n"},
                      StreamFailureCase{{"EndsShortOfItsLength"}, 10, false, "hello"}),
    testing::CaseName);

TEST(ServerTest, AStreamThatOutlastsTheWriteDeadlineIsCutOff) {
  Streamer streamer;
  streamer.length = 10;
  ServerOptions options;
  options.writeTimeout = 300ms;
  RunningServer server([&](Context& ctx) { streamer.Serve(ctx); }, options);
  Connection conn(server.Port());
  const auto sent = std::chrono::steady_clock::now();
  conn.Send(get("/stream"));
  ASSERT_FALSE(readHead(conn).empty());
  EXPECT_EQ(conn.ReadBytes(5, 5s), "hello");
  // The deadline runs from the end of the request headers, not from each write.
  std::this_thread::sleep_until(sent + 2 * options.writeTimeout);
  streamer.released.Open();
  EXPECT_EQ(conn.ReadBytes(64, 5s), "");
  EXPECT_TRUE(conn.WaitClosed());
  EXPECT_TRUE(testing::WaitUntil([&] { return streamer.done.load(); }));
}

TEST(ServerTest, AStreamThatFailsBeforeItsFirstPieceIsAnswered500WithAnEmptyBody) {
  testing::LogCapture log;
  Router router;
  router.Use(Recovery());
  router.Use(Errors());
  router.GET("/stream", [](Context& ctx) {
    ctx.Stream(200, "text/html", 10, [](std::string&) -> errortypes::Result<bool> {
      return errortypes::Fail(errortypes::PlainCause("page: connection refused"));
    });
  });
  RunningServer server([&](Context& ctx) { router.Serve(ctx); });
  Connection conn(server.Port());
  conn.Send(get("/stream"));
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->Header("content-length"), "0");
  EXPECT_FALSE(reply->HasHeader("content-type"));
  EXPECT_EQ(log.With("handlers: Handler error").size(), 1u);
  // The connection stays usable: nothing of the stream went out.
  conn.Send(get("/stream"));
  EXPECT_TRUE(conn.Read());
}

TEST(ServerTest, AClientThatGoesAwayEndsItsStream) {
  Gate released;
  std::atomic<bool> done{false};
  RunningServer server([&](Context& ctx) {
    int step = 0;
    // Endless once released: only the client going away can end it.
    ctx.Stream(200, "text/plain", std::nullopt,
               [&](std::string& chunk) -> errortypes::Result<bool> {
                 if (step++ == 1) released.Wait();
                 chunk.assign(4096, 'x');
                 return true;
               });
    done = true;
  });
  auto conn = std::make_unique<Connection>(server.Port());
  conn->Send(get("/stream"));
  ASSERT_FALSE(readHead(*conn).empty());
  EXPECT_EQ(conn->ReadBytes(6, 5s), "1000\r\n");
  conn.reset();
  released.Open();
  EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }));
}

// The head of every answer, byte for byte: the status line of the request's version, the content
// type, what the version needs said about the connection, and the length.
struct AnswerHeadCase : testing::NamedCase<AnswerHeadCase> {
  std::string request;
  std::string head;
  std::string body;
  bool keptAlive;
};

class ServerAnswerHeadTest : public ::testing::TestWithParam<AnswerHeadCase> {};

TEST_P(ServerAnswerHeadTest, SaysWhatTheVersionAndTheConnectionNeed) {
  const auto& c = GetParam();
  RunningServer server([](Context& ctx) {
    if (ctx.Path() == "/none") return ctx.Status(204);
    if (ctx.Path() == "/busy") return ctx.String(503, "try later");
    ctx.Data(200, kRawTextType, "ok");
  });
  Connection conn(server.Port());
  conn.Send(c.request);
  EXPECT_EQ(readHead(conn), c.head);
  EXPECT_EQ(conn.ReadBytes(c.body.size(), 5s), c.body);
  if (c.keptAlive) {
    conn.Send(get("/again"));
    auto again = conn.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
  } else {
    EXPECT_TRUE(conn.WaitClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ServerAnswerHeadTest,
    ::testing::Values(
        AnswerHeadCase{{"Http11"},
                       get("/"),
                       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n",
                       "ok",
                       true},
        AnswerHeadCase{{"Http11Closing"},
                       get("/", "Connection: close\r\n"),
                       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                       "Content-Length: 2\r\n\r\n",
                       "ok",
                       false},
        AnswerHeadCase{{"Http11ClosingInAList"},
                       "GET / HTTP/1.1\r\nhost: x\r\nconnection: Foo, CLOSE\r\n\r\n",
                       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                       "Content-Length: 2\r\n\r\n",
                       "ok",
                       false},
        AnswerHeadCase{{"Http10"},
                       "GET / HTTP/1.0\r\n\r\n",
                       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n",
                       "ok",
                       false},
        AnswerHeadCase{{"Http10KeptAlive"},
                       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n"
                       "Content-Length: 2\r\n\r\n",
                       "ok",
                       true},
        AnswerHeadCase{{"NoContent"},
                       get("/none"),
                       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
                       "",
                       true},
        AnswerHeadCase{{"ErrorWithText"},
                       get("/busy"),
                       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\nContent-Length: 9\r\n\r\n",
                       "try later",
                       true}),
    testing::CaseName);

// An answer far larger than the socket takes at once: "0123456789" over and over.
std::string largeAnswer() {
  std::string text(16u << 20, '0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('0' + i % 10);
  return text;
}

// Serves "/large" with the large answer and anything else with "small", on the I/O thread
// (quick), where a write that waited for the client would hold up every other connection.
class LargeAnswerServer {
 public:
  explicit LargeAnswerServer(ServerOptions options = {})
      : large_(largeAnswer()), server_(handler(large_), quick(std::move(options))) {}
  unsigned short Port() const { return server_.Port(); }
  const std::string& Large() const { return large_; }

 private:
  static ServerOptions quick(ServerOptions options) {
    options.plan = [](const Context&) { return RequestPlan{.quick = true}; };
    return options;
  }
  static Server::Handler handler(const std::string& large) {
    return [&large](Context& ctx) {
      if (ctx.Path() == "/large") return ctx.Data(200, kRawTextType, large);
      ctx.String(200, "small");
    };
  }

  std::string large_;
  RunningServer server_;
};

TEST(ServerTest, ALargeAnswerReachesASlowReaderWholeWhileOthersAreServed) {
  LargeAnswerServer server;
  Connection slow(server.Port());
  slow.Send(get("/large"));
  std::string head = readHead(slow);
  ASSERT_NE(head.find("Content-Length: " + std::to_string(server.Large().size()) + "\r\n"),
            std::string::npos)
      << head;
  // The rest of the answer waits for this client to read it; others are served meanwhile.
  auto other = Fetch(server.Port(), "GET", "/small");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "small");
  std::string body = slow.ReadBytes(server.Large().size(), 60s);
  EXPECT_EQ(body.size(), server.Large().size());
  EXPECT_TRUE(body == server.Large());
  // The connection serves the next request.
  slow.Send(get("/small"));
  auto next = slow.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small");
}

TEST(ServerTest, AClientThatStopsReadingItsAnswerIsCutOffAtTheWriteDeadline) {
  ServerOptions options;
  options.writeTimeout = 300ms;
  LargeAnswerServer server(options);
  Connection slow(server.Port());
  slow.Send(get("/large"));
  ASSERT_FALSE(readHead(slow).empty());
  // Nothing more is read until the deadline has long passed: what the sockets held arrives,
  // then the close.
  std::this_thread::sleep_for(3 * options.writeTimeout);
  EXPECT_LT(slow.ReadBytes(server.Large().size(), 30s).size(), server.Large().size());
  EXPECT_TRUE(slow.WaitClosed());
  auto other = Fetch(server.Port(), "GET", "/small");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "small");
}

}  // namespace
}  // namespace vpnombrix::http
