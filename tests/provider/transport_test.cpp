// The transport of the provider client against TLS stand-ins on 127.0.0.1: address rotation,
// every outcome of Do, DoRaw and DoAll, the certificate checks (the API addresses and the links
// the provider hands out), redirects, the proxy of the environment, what the log keeps of huge
// answers, and missing settings.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "fixture.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "utils/text.hpp"

namespace vpnombrix::provider {
namespace {

namespace sockets = vpnombrix::testing::sockets;
using testing::ClosedPort;
using testing::LogCapture;
using testing::ProviderReply;
using testing::Replying;
using testing::TestClient;
using testing::TestConfig;

// Each call puts an address with the lowest count so far in front. Calls one to four start with D,
// C, B and A, which brings every count to 1, and the fifth starts with A again. The whole sequence
// is pinned, including how the addresses behind the first one are arranged, so a change to the
// tie-breaking shows up here.
TEST(ShuffleTest, RotatesTheFirstAddressAndCountsOnlyIt) {
  auto client = TestClient({"A", "B", "C", "D"});
  std::vector<std::string> orders;
  for (int i = 0; i < 10; ++i) {
    std::string order;
    for (const auto& ip : client->Shuffle()) order += ip;
    orders.push_back(order);
  }
  EXPECT_EQ(orders, (std::vector<std::string>{"DCBA", "CBAD", "BACD", "ABCD", "ABCD", "BACD",
                                              "CABD", "DABC", "ABCD", "BACD"}));
  // Ten calls give a total of ten: A leads calls 4, 5 and 9, B leads 3, 6 and 10, C leads 2 and 7,
  // D leads 1 and 8. Counting the addresses behind the first one as well would give each of them
  // 10.
  auto stats = client->IPStats();
  EXPECT_EQ(stats, (std::map<std::string, std::int64_t>{{"A", 3}, {"B", 3}, {"C", 2}, {"D", 2}}));
}

// Four threads share one client and call Shuffle 50 times each. An unguarded read and increment of
// a counter could lose updates, and the sum would then fall below 4 * 50 = 200.
TEST(ShuffleTest, ConcurrentCallsCountEveryCall) {
  auto client = TestClient({"A", "B", "C", "D"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) (void)client->Shuffle();
    });
  // All threads must be joined before the counters are read, otherwise the sum could be taken
  // while calls are still running. The split between the addresses is left open; only the total is
  // checked.
  for (auto& t : threads) t.join();
  std::int64_t total = 0;
  for (const auto& [ip, count] : client->IPStats()) total += count;
  EXPECT_EQ(total, 200);
}

// One attempt's outcome: the first address in try order answers `reply` (or refuses), the next
// one answers a good JSON body. Either the first answer is taken, or the line `logged` is
// written for the first address and the second answers.
struct OutcomeCase : testing::NamedCase<OutcomeCase> {
  // Selects DoRaw instead of Do for the call.
  bool raw = false;
  // The limit passed to the call. For Do it also decides what counts as a good body: the rows with
  // 5 need JSON, while the rows with 100 and 180 take any body, even an empty one.
  int timeout = 5;
  ProviderReply reply;
  // When set, the first address is a port nobody listens on, and `reply` plays no part in the
  // result.
  bool refuse = false;
  // True means the first answer must be returned as it is and the second address must stay
  // unasked. `logged` is not looked at then.
  bool accepted = false;
  std::string logged;
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {
 protected:
  // A fixture member is built before the test body runs, so the capture is in place before the
  // client makes its first request.
  LogCapture log_;
};

// Runs one row of the tables below against two addresses. Because the second one answers well, the
// call as a whole succeeds in every row; what differs is whose body comes back and whether a line
// was logged for the first address.
TEST_P(OutcomeTest, TakesTheAnswerOrTriesTheNextAddress) {
  const auto& c = GetParam();
  auto first = Replying(c.reply);
  auto good = Replying({.status = 200, .body = R"({"from":"second"})"});
  ClosedPort closed;
  std::string firstAddress = c.refuse ? closed.Address() : first->Address();
  // Fresh counters: the last address of the list is tried first, then the one before it.
  auto client = TestClient({good->Address(), firstAddress});
  auto result = c.raw ? client->DoRaw({{"method", {"whois"}}}, "", c.timeout)
                      : client->Do({{"method", {"whois"}}}, "", c.timeout);
  ASSERT_TRUE(result.has_value()) << result.error()->what();
  if (c.accepted) {
    EXPECT_EQ(*result, c.reply.body);
    // An empty request list shows that an accepted answer ends the loop over the addresses.
    EXPECT_TRUE(good->Requests().empty());
    return;
  }
  EXPECT_EQ(*result, R"({"from":"second"})");
  auto lines = log_.With(c.logged);
  // One line exactly: the failed address is tried once and reported once, with its own address in
  // the "ip" field.
  ASSERT_EQ(lines.size(), 1u) << c.logged;
  EXPECT_EQ(LogCapture::FieldText(lines[0], "ip"), firstAddress);
  if (c.logged == "OmbrixAPI: Do request wrong status code" ||
      c.logged == "OmbrixAPI: DoRaw request wrong status code") {
    EXPECT_EQ(LogCapture::FieldText(lines[0], "code"), std::to_string(c.reply.status));
    EXPECT_EQ(LogCapture::FieldText(lines[0], "data"), c.reply.body);
    // rfind with position 0 tests for a prefix. Only the start of the address is compared, because
    // the value behind "method=" is not the plain parameter text.
    EXPECT_EQ(LogCapture::FieldText(lines[0], "url")
                  .rfind("https://" + firstAddress + "/apiNew.php?method=", 0),
              0u);
  }
  // The "op" field of the error lines carries the "method" parameter of the call, here "whois".
  if (c.logged.starts_with("OmbrixAPI: Do request error")) {
    EXPECT_EQ(LogCapture::FieldText(lines[0], "op"), "whois");
  }
}

// Starts with neither a brace nor a bracket. Do refuses it under the short limit, while DoRaw
// returns it as a good answer.
const std::string kNonJson = "10.0.0.1,10.0.0.2";

// The values are positional: name, raw, timeout, reply, refuse, accepted, logged. The body " {}"
// shows both sides of the rule: with limit 5 the leading blank makes it count as non-JSON, with
// limit 180 it is returned unchanged. The number in the error line tells the stages apart: (1) no
// answer arrived at all, (2) the body of a failing status broke off, (3) the body of a 200 answer
// broke off.
INSTANTIATE_TEST_SUITE_P(
    Do, OutcomeTest,
    ::testing::Values(
        OutcomeCase{{"Object"}, false, 5, {.body = R"({"a":1})"}, false, true, ""},
        OutcomeCase{{"List"}, false, 5, {.body = "[1,2]"}, false, true, ""},
        OutcomeCase{{"BlankBeforeBrace"},
                    false,
                    5,
                    {.body = " {}"},
                    false,
                    false,
                    "OmbrixAPI: Do request non-JSON response"},
        OutcomeCase{{"Empty"},
                    false,
                    5,
                    {.body = ""},
                    false,
                    false,
                    "OmbrixAPI: Do request non-JSON response"},
        OutcomeCase{{"PlainText"},
                    false,
                    5,
                    {.body = kNonJson},
                    false,
                    false,
                    "OmbrixAPI: Do request non-JSON response"},
        OutcomeCase{{"LongLimitTakesAnyBody"}, false, 180, {.body = " {}"}, false, true, ""},
        OutcomeCase{{"LongLimitTakesEmpty"}, false, 100, {.body = ""}, false, true, ""},
        OutcomeCase{{"ServerError"},
                    false,
                    5,
                    {.status = 500, .body = "broken"},
                    false,
                    false,
                    "OmbrixAPI: Do request wrong status code"},
        OutcomeCase{{"OkBodyCut"},
                    false,
                    5,
                    {.body = R"({"a":)", .cutBody = true},
                    false,
                    false,
                    "OmbrixAPI: Do request error (3)"},
        OutcomeCase{{"NotFoundBodyCut"},
                    false,
                    5,
                    {.status = 404, .body = "x", .cutBody = true},
                    false,
                    false,
                    "OmbrixAPI: Do request error (2)"},
        OutcomeCase{{"Refused"}, false, 5, {}, true, false, "OmbrixAPI: Do request error (1)"},
        OutcomeCase{{"NoAnswerInTime"},
                    false,
                    2,
                    {.hang = true},
                    false,
                    false,
                    "OmbrixAPI: Do request error (1)"}),
    testing::CaseName);

// DoRaw has no JSON check, so plain text and an empty body pass even with limit 5. A body that
// breaks off still fails, and the wording depends on the status: "DoRaw Request failed" after a
// 200, "DoRaw request error" after a 404 or when no connection was made.
INSTANTIATE_TEST_SUITE_P(
    DoRaw, OutcomeTest,
    ::testing::Values(OutcomeCase{{"PlainText"}, true, 5, {.body = kNonJson}, false, true, ""},
                      OutcomeCase{{"Empty"}, true, 5, {.body = ""}, false, true, ""},
                      OutcomeCase{{"ServerError"},
                                  true,
                                  5,
                                  {.status = 503, .body = "busy"},
                                  false,
                                  false,
                                  "OmbrixAPI: DoRaw request wrong status code"},
                      OutcomeCase{{"OkBodyCut"},
                                  true,
                                  5,
                                  {.body = "1.2", .cutBody = true},
                                  false,
                                  false,
                                  "OmbrixAPI: DoRaw Request failed"},
                      OutcomeCase{{"NotFoundBodyCut"},
                                  true,
                                  5,
                                  {.status = 404, .body = "x", .cutBody = true},
                                  false,
                                  false,
                                  "OmbrixAPI: DoRaw request error"},
                      OutcomeCase{
                          {"Refused"}, true, 5, {}, true, false, "OmbrixAPI: DoRaw request error"}),
    testing::CaseName);

TEST(DoTest, EveryAddressFailingEndsWithTheTransportError) {
  LogCapture log;
  auto bad = Replying({.status = 500, .body = "no"});
  ClosedPort closed;
  auto client = TestClient({bad->Address(), closed.Address(), bad->Address(), closed.Address()});
  for (bool raw : {false, true}) {
    auto result = raw ? client->DoRaw({}, "", 5) : client->Do({}, "", 5);
    ASSERT_FALSE(result.has_value());
    // The caller gets one fixed text whichever way the single addresses failed, here a mixture of
    // status 500 and refused connections. The separate causes are found in the log only.
    EXPECT_STREQ(result.error()->what(), kRequestsFailed);
  }
  // Each call tried each of the two stand-in entries once.
  EXPECT_EQ(bad->Requests().size(), 4u);
}

TEST(DoTest, SendsTheEncryptedParametersToTheApiPath) {
  auto stand = Replying({.body = "{}"});
  auto client = TestClient({stand->Address()});
  ASSERT_TRUE(client->Do({{"method", {"whois"}}, {"key", {"1234567"}}}, "", 5));
  ASSERT_TRUE(client->Do({}, "", 5));
  auto requests = stand->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/apiNew.php");
  EXPECT_EQ(requests[0].params,
            (std::map<std::string, std::string>{{"key", "1234567"}, {"method", "whois"}}));
  // No parameters, no query.
  EXPECT_EQ(requests[1].rawQuery, "");
}

// A given URL replaces the API address as the target, but the address list still sets the number
// of attempts: three entries, three fetches of the same URL. The listed ports 1 to 3 are never
// contacted, they only drive the loop.
TEST(DoTest, DirectUrlIsFetchedUnchangedOncePerAddressAndStillCounted) {
  LogCapture log;
  auto stand = Replying({.status = 404, .body = "gone"});
  auto client = TestClient({"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"});
  std::string url = "https://" + stand->Address() + "/files/cfg.zip?token=a_b-c";
  auto result = client->Do({{"method", {"zip"}}}, url, 50);
  EXPECT_FALSE(result.has_value());
  auto requests = stand->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/files/cfg.zip");
    // The query must arrive exactly as it stood in the URL. The "method" parameter of the call is
    // not appended, and the token is not encoded again.
    EXPECT_EQ(r.rawQuery, "token=a_b-c");
  }
  // Three attempts belong to one call, and a call counts only the address it starts with, so the
  // map holds a single entry.
  EXPECT_EQ(client->IPStats().size(), 1u);
  // The log names the API address of each attempt although another host was asked.
  auto lines = log.With("OmbrixAPI: Do request wrong status code");
  ASSERT_EQ(lines.size(), 3u);
  // With fresh counters the last entry of the list comes first, hence port 3.
  EXPECT_EQ(LogCapture::FieldText(lines[0], "ip"), "127.0.0.1:3");
}

TEST(DoTest, TakesNoDetourThroughAProxyNamedByTheEnvironment) {
  auto stand = Replying({.body = "{}"});
  ClosedPort proxy;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  // curl looks up proxies under several names, in lower and upper case, so all of these are set
  // before the client is created. The vector keeps the settings in force until the test ends.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    env.push_back(std::make_unique<testing::ScopedEnv>(name, "http://" + proxy.Address()));
  auto client = TestClient({stand->Address()});
  auto result = client->Do({}, "", 5);
  ASSERT_TRUE(result.has_value()) << result.error()->what();
  EXPECT_EQ(stand->Requests().size(), 1u);
}

struct TlsCase : testing::NamedCase<TlsCase> {
  std::string cert;
};

class TlsTest : public ::testing::TestWithParam<TlsCase> {};

// The answer itself would be good, so only the certificate can make the call fail. Error (1)
// together with an empty request list shows that the connection ended in the handshake, before the
// parameters were sent.
TEST_P(TlsTest, RefusesTheServerBeforeSendingTheRequest) {
  LogCapture log;
  auto stand = Replying({.body = "{}"}, GetParam().cert);
  auto client = TestClient({stand->Address()});
  auto result = client->Do({{"method", {"whois"}}}, "", 5);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(log.With("OmbrixAPI: Do request error (1)").size(), 1u);
  EXPECT_TRUE(stand->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsTest,
                         ::testing::Values(TlsCase{{"ForAnotherAddress"}, "wrong-ip"},
                                           TlsCase{{"FromAnUntrustedAuthority"}, "stranger"}),
                         testing::CaseName);

struct DoAllCase : testing::NamedCase<DoAllCase> {
  ProviderReply reply;
  // The call goes to a port nobody listens on, and `reply` is not used.
  bool refuse = false;
  int timeout = 2;
  // When true, the body of `reply` must be returned and the two log expectations below are not
  // looked at.
  bool succeeds = false;
  // The worker's own line.
  std::string logged;
  // Why the call failed, as its last line says: "timeout" only when nothing came in time; an
  // address that answered with a failure ends the call at once with that failure. Empty: any
  // cause but "timeout" (the transport's own texts).
  std::string cause;
};

class DoAllTest : public ::testing::TestWithParam<DoAllCase> {
 protected:
  // Workers may outlive their call; none may still be at work when the test ends.
  void TearDown() override { EXPECT_TRUE(testing::ClientTasks()->Wait(std::chrono::seconds(10))); }
};

TEST_P(DoAllTest, RacesTheWorkerAgainstTheLimit) {
  LogCapture log;
  const auto& c = GetParam();
  auto stand = Replying(c.reply);
  ClosedPort closed;
  std::string mip = c.refuse ? closed.Address() : stand->Address();
  auto other = Replying({.body = "{}"});
  auto client = TestClient({other->Address()});
  auto result = client->DoAll(mip, {{"method", {"zip"}}}, "", c.timeout);
  EXPECT_TRUE(other->Requests().empty()) << "DoAll asks only the given address";
  EXPECT_TRUE(client->IPStats().empty()) << "DoAll does not rotate";
  if (c.succeeds) {
    ASSERT_TRUE(result.has_value()) << result.error()->what();
    EXPECT_EQ(*result, c.reply.body);
    return;
  }
  ASSERT_FALSE(result.has_value());
  // As with Do, the returned text is fixed. The actual cause stands in the "error" field of the
  // call's last log line, which is why the checks below read the log.
  EXPECT_STREQ(result.error()->what(), kDoAllFailed);
  if (!c.logged.empty()) {
    EXPECT_EQ(log.With(c.logged).size(), 1u) << c.logged;
  }
  // A failing call writes this line once, in addition to the line its worker may have written, and
  // names the address that was passed in.
  auto failed = log.With("OmbrixAPI: DoAll Request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogCapture::FieldText(failed[0], "ip"), mip);
  std::string cause = LogCapture::FieldText(failed[0], "error");
  if (c.cause.empty()) {
    EXPECT_NE(cause, "timeout");
    EXPECT_NE(cause, "<missing>");
  } else if (c.cause == "timeout") {
    // The transfer's own time limit ends at the same moment as the call's; either may tell.
    EXPECT_TRUE(cause == "timeout" || cause.starts_with("Timeout was reached")) << cause;
  } else {
    EXPECT_EQ(cause, c.cause);
  }
}

// The failing answers come long before the limit (50 test seconds), so only a call that waits
// for its limit after a failure sees "timeout".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DoAllTest,
    ::testing::Values(
        DoAllCase{{"Json"}, {.body = R"({"zip":"x"})"}, false, 20, true, "", ""},
        DoAllCase{{"LongLimitTakesAnyBody"}, {.body = "PK..."}, false, 100, true, "", ""},
        DoAllCase{{"ServerErrorFailsAtOnce"},
                  {.status = 500, .body = "no"},
                  false,
                  50,
                  false,
                  "OmbrixAPI: Do request wrong status code",
                  "wrong status code 500"},
        DoAllCase{{"NonJsonFailsAtOnce"},
                  {.body = "text"},
                  false,
                  50,
                  false,
                  "OmbrixAPI: Do request non-JSON response",
                  "non-JSON response"},
        DoAllCase{{"RefusedFailsAtOnce"}, {}, true, 50, false, "OmbrixAPI: Do request error", ""},
        DoAllCase{{"BodyCutFailsAtOnce"},
                  {.body = "{", .cutBody = true},
                  false,
                  50,
                  false,
                  "OmbrixAPI: Do request error",
                  ""},
        DoAllCase{{"NoAnswer"}, {.hang = true}, false, 2, false, "", "timeout"}),
    testing::CaseName);

// An exception thrown by the transport has to be caught inside the worker. It must not end the
// process; the call fails with its usual text, and the exception's message is kept in the "panic"
// field.
TEST(DoAllFaultTest, AFaultInTheWorkerIsLoggedAndFailsTheCall) {
  LogCapture log;
  auto config = TestConfig({"127.0.0.1:1"});
  config.transport = [](const HttpRequest&) -> HttpAnswer { throw std::runtime_error("boom"); };
  OmbrixAPI client(std::move(config));
  auto result = client.DoAll("127.0.0.1:1", {}, "", 2);
  ASSERT_FALSE(result.has_value());
  EXPECT_STREQ(result.error()->what(), kDoAllFailed);
  // The message may appear in one line only, so the fault is not reported a second time by the
  // call that waited for the worker.
  EXPECT_EQ(log.With("boom").size(), 1u);
  auto panic = log.With("OmbrixAPI: DoAll Panic");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(LogCapture::FieldText(panic[0], "panic"), "boom");
  EXPECT_TRUE(testing::ClientTasks()->Wait(std::chrono::seconds(10)));
}

// A worker outlives a call that has given up on it: it stays counted in the client's group
// until its transfer has ended.
TEST(DoAllWorkerTest, RunsAsATaskOfTheClientsGroup) {
  LogCapture log;
  // A group of its own makes Running() count this one worker and nothing left over from other
  // tests.
  auto group = tasks::TaskGroup::Make();
  auto release = std::make_shared<std::promise<void>>();
  // The transport is a copyable callable, and a shared_future can be captured by copy and waited
  // on from each copy. If an assertion returns early, destroying the promise also makes the future
  // ready, so the worker is not held for good.
  std::shared_future<void> released = release->get_future().share();
  auto config = TestConfig({"127.0.0.1:1"});
  config.tasks = group;
  config.transport = [released](const HttpRequest&) -> HttpAnswer {
    released.wait();
    return HttpAnswer{};
  };
  OmbrixAPI client(std::move(config));
  // The transport is blocked and has no time limit of its own here, so the call can end only
  // through its own limit. The cause must therefore be exactly "timeout", without the second
  // wording that DoAllTest allows.
  auto result = client.DoAll("127.0.0.1:1", {}, "", 1);
  ASSERT_FALSE(result.has_value());
  auto failed = log.With("OmbrixAPI: DoAll Request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(LogCapture::FieldText(failed[0], "error"), "timeout");
  // Checked before the release: the call has returned, yet its worker still counts as running.
  EXPECT_EQ(group->Running(), 1);
  // Lets the transport return an empty answer. Without this the worker would stay blocked and the
  // wait below would run out after ten seconds.
  release->set_value();
  EXPECT_TRUE(group->Wait(std::chrono::seconds(10)));
}

struct MissingCase : testing::NamedCase<MissingCase> {
  // Damages one setting of an otherwise complete configuration.
  std::function<void(OmbrixAPI::Config&)> spoil;
  // A part of the error text that tells which setting is at fault.
  std::string words;
};

class MissingSettingsTest : public ::testing::TestWithParam<MissingCase> {};

TEST_P(MissingSettingsTest, EveryCallFailsAndNothingIsSent) {
  LogCapture log;
  auto stand = Replying({.body = "{}"});
  auto config = TestConfig({stand->Address()});
  GetParam().spoil(config);
  OmbrixAPI client(std::move(config));
  std::vector<errortypes::Result<std::string>> results;
  results.push_back(client.Do({{"method", {"whois"}}}, "", 5));
  results.push_back(client.DoRaw({}, "", 5));
  results.push_back(client.DoAll(stand->Address(), {}, "", 5));
  // A direct link is covered by the same check, even in the row without addresses, although the
  // link itself names its host.
  results.push_back(client.Do({}, "https://" + stand->Address() + "/x.zip", 180));
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(std::string(r.error()->what()).find(GetParam().words), std::string::npos)
        << r.error()->what();
  }
  EXPECT_TRUE(stand->Requests().empty());
}

// Four rows empty a setting. The last one sets a vector of one byte ("00" in hex), so a value that
// is present but has the wrong length is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Settings, MissingSettingsTest,
    ::testing::Values(
        MissingCase{{"Addresses"}, [](auto& c) { c.addresses.clear(); }, "API addresses"},
        MissingCase{{"ClientKey"}, [](auto& c) { c.clientKey.clear(); }, "client key"},
        MissingCase{{"TrustAnchor"}, [](auto& c) { c.trustAnchor.clear(); }, "trust anchor"},
        MissingCase{{"CipherKey"}, [](auto& c) { c.cipherKeyHex.clear(); }, "cipher key"},
        MissingCase{{"CipherVector"}, [](auto& c) { c.cipherIvHex = "00"; }, "cipher vector"}),
    testing::CaseName);

// A plain-text HTTP server on 127.0.0.1 that answers every request 200 with a JSON body and
// counts the requests.
class PlainServer {
 public:
  // The thread starts last, when the socket is listening and the port is known, so a test can use
  // Address() as soon as the constructor returns.
  PlainServer() {
    fd_ = sockets::Open();
    port_ = sockets::BindLoopback(fd_);
    // A port of 0 means that binding failed. The destructor does not run for an object whose
    // constructor throws, so the socket has to be closed here.
    if (port_ == 0 || !sockets::Listen(fd_, 16)) {
      sockets::Close(fd_);
      throw std::runtime_error("plain server: cannot listen");
    }
    thread_ = std::thread([this] {
      for (;;) {
        // Connections are served one after the other on this single thread. An invalid socket ends
        // the loop and with it the thread.
        sockets::Socket c = sockets::Accept(fd_);
        if (c == sockets::kInvalid) return;
        // The destructor's wake-up call.
        if (stopping_) {
          sockets::Close(c);
          return;
        }
        std::string head;
        char buf[1024];
        // The request head may arrive in pieces, and the blank line that ends it may be split
        // between two reads. Searching the collected text instead of the latest piece finds it in
        // either case.
        while (head.find("\r\n\r\n") == std::string::npos) {
          long n = sockets::Receive(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        // Reached after a closed or failed read too, so a connection that never sent a request is
        // counted as well. A count of zero is thus a stronger statement than "no complete
        // request".
        ++requests_;
        const std::string out =
            "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n{\"plain\":true}";
        sockets::Send(c, out.data(), out.size());
        sockets::Close(c);
      }
    });
  }
  // The order matters: the flag is set before the connection is made, so the thread sees it when
  // accept returns, and the listening socket is closed only after the join, when the thread no
  // longer uses it. A thread destroyed without a join would end the program.
  ~PlainServer() {
    // A blocked accept ends with a connection on every system (a shut-down listener ends it
    // on Linux only).
    stopping_ = true;
    sockets::Socket wake = sockets::Open();
    sockets::Connect(wake, port_);
    thread_.join();
    sockets::Close(wake);
    sockets::Close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  sockets::Socket fd_ = sockets::kInvalid;
  unsigned short port_ = 0;
  // Written by the destroying thread and read by the server thread, hence atomic.
  std::atomic<bool> stopping_{false};
  // Raised by the server thread while the test may read it.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Each target is reached in two ways, through the API path and through a direct link, so the rule
// about plain text holds for both kinds of request.
TEST(RedirectTest, FollowsHttpsToHttpsButNeverDownToPlainText) {
  PlainServer plain;
  auto secure = Replying({.body = R"({"secure":true})"});
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {"https://" + secure->Address() + "/apiNew.php", true},
      {"http://" + plain.Address() + "/apiNew.php", false},
      {"HTTP://" + plain.Address() + "/apiNew.php", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto moved =
        Replying({.status = 302, .body = "", .headers = "Location: " + c.location + "\r\n"});
    auto client = TestClient({moved->Address()});
    // Both the API call and a link fetched as given.
    for (const std::string& direct : {std::string(), "https://" + moved->Address() + "/x.zip"}) {
      auto result = client->Do({{"method", {"whois"}}}, direct, 50);
      if (c.followed) {
        ASSERT_TRUE(result.has_value()) << c.location << ": " << result.error()->what();
        EXPECT_EQ(*result, R"({"secure":true})");
      } else {
        EXPECT_FALSE(result.has_value()) << c.location;
      }
    }
  }
  // Not one connection reached the plain server in the four refused calls. The secure one saw
  // exactly two requests: one followed case times two ways of asking.
  EXPECT_EQ(plain.Requests(), 0);
  EXPECT_EQ(secure->Requests().size(), 2u);
}

// Certificates for the links the provider hands out, from an authority that the machine's
// trusted roots hold (testing::TrustedRoot: a roots file named to OpenSSL through SSL_CERT_FILE,
// on Windows the machine's "ROOT" store) but the deployment's anchor does not: public-ip for
// 127.0.0.1, public-name for archive.test.
const std::filesystem::path& PublicCerts() {
  // Made on first use and kept until the process ends, so all rows share one authority. The second
  // static runs the generation once, even if several threads arrive together, and must come after
  // the directory it writes to.
  static const testing::TempDir dir;
  static const bool made = [] {
    testing::MakeTestAuthority(
        dir.Path(), "public-ca",
        {{"public-ip", {"127.0.0.1"}}, {"public-name", {"DNS:archive.test"}}});
    return true;
  }();
  (void)made;
  return dir.Path();
}

struct LinkTrustCase : testing::NamedCase<LinkTrustCase> {
  // The stand-in's certificate: a name from the deployment's set, or a public one.
  std::string cert;
  // Selects the directory that the certificate and key are read from, and makes the row depend on
  // the authority being among the machine's roots.
  bool publicCert = false;
  // The link's host: empty for 127.0.0.1, else a name pinned to it.
  std::string host;
  // Asked as an API address instead of as a link.
  bool api = false;
  bool accepted = false;
};


class LinkTrustTest : public ::testing::TestWithParam<LinkTrustCase> {};

TEST_P(LinkTrustTest, LinksTrustTheMachinesRootsTooButApiAddressesOnlyTheAnchor) {
  const auto& c = GetParam();
  LogCapture log;
  const auto dir = c.publicCert ? PublicCerts() : testing::ProviderCerts();
  // Installed for every row, also for those with a deployment certificate, and kept until the test
  // ends. A failure to install it matters only to rows that present a public certificate; the
  // others carry on.
  testing::TrustedRoot roots(PublicCerts() / "public-ca.pem");
  if (c.publicCert && !roots.Failure().empty()) {
    GTEST_SKIP() << "needs the public authority among the machine's trusted roots (on Windows "
                    "administrator rights; Wine's ROOT store keeps only the host's CA bundle): "
                 << roots.Failure();
  }
  testing::ProviderStandIn stand(
      dir / (c.cert + ".pem"), dir / (c.cert + ".key"), testing::kKeyHex, testing::kIvHex,
      [](const testing::ProviderRequest&) { return ProviderReply{.body = "PK-archive"}; });
  const std::string port = std::to_string(stand.Port());
  // For a link the listed address is never contacted; it only provides the one attempt that
  // fetches the link.
  auto config = TestConfig({c.api ? stand.Address() : "127.0.0.1:1"});
  config.transport = [host = c.host, port](const HttpRequest& request) {
    HttpRequest pinned = request;
    if (!host.empty()) pinned.pinnedHosts = {host + ":" + port + ":127.0.0.1"};
    return CurlFetch(pinned);
  };
  OmbrixAPI client(std::move(config));
  const std::string link = "https://" + (c.host.empty() ? std::string("127.0.0.1") : c.host) + ":" +
                           port + "/configs/openvpn.zip";
  // Limit 180 makes Do take any body. With a short limit "PK-archive" would be refused as
  // non-JSON, and the accepted rows would fail for a reason unrelated to trust.
  auto result = c.api ? client.Do({}, "", 180) : client.Do({}, link, 180);
  if (c.accepted) {
    ASSERT_TRUE(result.has_value()) << result.error()->what();
    EXPECT_EQ(*result, "PK-archive");
    return;
  }
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(log.With("OmbrixAPI: Do request error (1)").size(), 1u);
  EXPECT_TRUE(stand.Requests().empty()) << "refused before the request was sent";
}

// Rows work in pairs. "TrustedRootsByAddress" and "ApiAddressKeepsTheAnchorAlone" use the same
// certificate and host and differ only in `api`, which turns acceptance into refusal. The two
// "NotInTheCertificate" rows present a certificate from a trusted authority, so what refuses them
// is the mismatch between the host and the names in it.
INSTANTIATE_TEST_SUITE_P(
    Certificates, LinkTrustTest,
    ::testing::Values(
        LinkTrustCase{{"DeploymentAnchor"}, "server", false, "", false, true},
        LinkTrustCase{{"TrustedRootsByAddress"}, "public-ip", true, "", false, true},
        LinkTrustCase{{"TrustedRootsByName"}, "public-name", true, "archive.test", false, true},
        LinkTrustCase{{"NameNotInTheCertificate"}, "public-name", true, "other.test", false, false},
        LinkTrustCase{{"AddressNotInTheCertificate"}, "public-name", true, "", false, false},
        LinkTrustCase{{"UnrelatedAuthority"}, "stranger", false, "", false, false},
        LinkTrustCase{{"ApiAddressKeepsTheAnchorAlone"}, "public-ip", true, "", true, false}),
    testing::CaseName);

// An answer far over the log's share of outside text: its line shows the first 64 KiB and how
// much was left out.
struct HugeAnswerCase : testing::NamedCase<HugeAnswerCase> {
  enum class Call { Do, DoRaw, DoAll } call;
  // With Do and DoAll, 200 leads to the non-JSON line, since the body is a run of 'x'; the other
  // statuses lead to the wrong-status line.
  int status;
  std::string message;
  // The field that holds the answer's text: "result" in the non-JSON line, "data" in the
  // wrong-status line.
  std::string field;
};

class HugeAnswerTest : public ::testing::TestWithParam<HugeAnswerCase> {
 protected:
  void TearDown() override { EXPECT_TRUE(testing::ClientTasks()->Wait(std::chrono::seconds(10))); }
};

TEST_P(HugeAnswerTest, IsLoggedInPart) {
  const auto& c = GetParam();
  LogCapture log;
  // Three times the limit: with 64 KiB that is 196608 bytes, of which 65536 are shown, so the
  // field must end in " [131072 more bytes left out]".
  const std::size_t size = utils::kMaxLoggedOutsideText * 3;
  auto stand = Replying({.status = c.status, .body = std::string(size, 'x')});
  auto client = TestClient({stand->Address()});
  using Call = HugeAnswerCase::Call;
  // Limit 5 keeps the JSON check active for Do and DoAll, so the 200 rows fail as intended. The
  // client knows a single address, which is why one line is expected.
  auto result = c.call == Call::Do      ? client->Do({}, "", 5)
                : c.call == Call::DoRaw ? client->DoRaw({}, "", 5)
                                        : client->DoAll(stand->Address(), {}, "", 5);
  EXPECT_FALSE(result.has_value());
  auto lines = log.With(c.message);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogCapture::FieldText(lines[0], c.field),
            std::string(utils::kMaxLoggedOutsideText, 'x') + " [" +
                std::to_string(size - utils::kMaxLoggedOutsideText) + " more bytes left out]");
}

// DoRaw has only a wrong-status row, because it would accept a huge 200 answer. The DoAll rows
// look for lines that begin with "Do request": its worker reports a bad answer in the same words
// as Do.
INSTANTIATE_TEST_SUITE_P(Logs, HugeAnswerTest,
                         ::testing::Values(HugeAnswerCase{{"DoNonJson"},
                                                          HugeAnswerCase::Call::Do,
                                                          200,
                                                          "OmbrixAPI: Do request non-JSON response",
                                                          "result"},
                                           HugeAnswerCase{{"DoWrongStatus"},
                                                          HugeAnswerCase::Call::Do,
                                                          500,
                                                          "OmbrixAPI: Do request wrong status code",
                                                          "data"},
                                           HugeAnswerCase{
                                               {"DoRawWrongStatus"},
                                               HugeAnswerCase::Call::DoRaw,
                                               503,
                                               "OmbrixAPI: DoRaw request wrong status code",
                                               "data"},
                                           HugeAnswerCase{{"DoAllNonJson"},
                                                          HugeAnswerCase::Call::DoAll,
                                                          200,
                                                          "OmbrixAPI: Do request non-JSON response",
                                                          "result"},
                                           HugeAnswerCase{{"DoAllWrongStatus"},
                                                          HugeAnswerCase::Call::DoAll,
                                                          500,
                                                          "OmbrixAPI: Do request wrong status code",
                                                          "data"}),
                         testing::CaseName);

// The key is looked up under the directory named by ProgramData, which is redirected to an empty
// temporary one. A missing file yields an empty string, and that result is not remembered: the
// second call on the same client finds the file written in between.
TEST(GetApiKeyTest, ReturnsTheFileUnchangedOrNothing) {
  testing::TempDir programData;
  testing::ScopedEnv env("ProgramData", programData.Path().string());
  auto client = TestClient({"127.0.0.1:1"});
  EXPECT_EQ(client->GetApiKey(), "");
  testing::WriteFile(programData / "vokey.tmp", " key-text \r\n");
  // The blanks and the line end must survive. Trimming would lose them, and reading in text mode
  // on Windows would drop the carriage return.
  EXPECT_EQ(client->GetApiKey(), " key-text \r\n");
}

}  // namespace
}  // namespace vpnombrix::provider
