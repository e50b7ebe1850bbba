// GET "/events" served as the service serves it (the routes of Register behind the HTTP server)
// with shortened deadlines: Beast's WebSocket client for clients that behave, hand-written
// handshakes on raw sockets for clients that never answer a ping or stop reading, and the TLS
// provider stand-in on 127.0.0.1 for the location lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "api/register.hpp"
#include "api/services_fixture.hpp"
#include "auth/auth.hpp"
#include "event/event.hpp"
#include "fixture.hpp"
#include "http/access.hpp"
#include "http_client.hpp"
#include "profile/profile.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"
#include "ws_client.hpp"

namespace vpnombrix::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testing::ClientLoop;
using testing::Connection;
using testing::LogCapture;
using testing::ProviderReply;
using testing::ProviderRequest;
using testing::WsClient;

// The deadlines of most tests: pings often, and a silent client dropped soon.
settings::Timings shortTimings() {
  settings::Timings t;
  t.eventsPingPeriod = 200ms;
  t.eventsPongWait = 1s;
  t.eventsWriteWait = 1s;
  // Location lookups give up after 5 of these.
  t.providerSecond = 200ms;
  return t;
}

// One frame from the server (never masked), read off a raw socket.
struct Frame {
  int opcode = 0;
  std::string payload;
  Clock::time_point at;
};
constexpr int kText = 0x1;
constexpr int kPing = 0x9;

std::optional<Frame> readFrame(Connection& c, std::chrono::milliseconds wait = 10s) {
  std::string head = c.ReadBytes(2, wait);
  if (head.size() < 2) return std::nullopt;
  std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7f;
  if (length >= 126) {
    std::string extended = c.ReadBytes(length == 126 ? 2 : 8, wait);
    length = 0;
    for (unsigned char byte : extended) length = (length << 8) | byte;
  }
  Frame frame;
  frame.opcode = static_cast<unsigned char>(head[0]) & 0x0f;
  frame.payload = c.ReadBytes(length, wait);
  frame.at = Clock::now();
  if (frame.payload.size() < length) return std::nullopt;
  return frame;
}

// The "n" of an "output" event whose data is {"n": n, ...}; nothing for other messages.
std::optional<int> outputNumber(const std::string& text) {
  constexpr std::string_view kOutput = R"("type":"output","data":{"n":)";
  auto at = text.find(kOutput);
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(text.substr(at + kOutput.size(), 8));
}

bool isEventId(const json& id) {
  return id.is_string() && std::regex_match(id.get<std::string>(), std::regex("[0-9a-f]{32}"));
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(event::ListenerCount(), 0u); }

  void TearDown() override {
    stand_.reset();
    closeServer();
    EXPECT_EQ(event::ListenerCount(), 0u);
  }

  // Closes the server and waits for every task it and the streams started.
  void closeServer() {
    if (!server_ || !serving_.joinable()) return;
    server_->Close();
    serving_.join();
    EXPECT_TRUE(server_->WaitForTasks(Clock::now() + 60s));
    EXPECT_TRUE(tasks_->Wait(60s)) << tasks_->Running() << " task(s) left";
  }

  void serve(settings::Timings timings = shortTimings()) {
    services_ = vpnombrix::testing::NewServices(
        utils::Locations::Make(false), timings,
        std::make_shared<const settings::Deployment>(testing::StandInDeployment(stand_->Address())),
        tasks_);
    ASSERT_TRUE(auth::Init(services_->Locations()));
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


  std::string target() const { return "/events?key=" + auth::Key(); }

  std::unique_ptr<WsClient> connect() {
    return std::make_unique<WsClient>(loop_, server_->Port(), target());
  }

  // The greeting every new connection gets: its "state", then its "location".
  static void expectGreeting(WsClient& client, const std::string& state) {
    auto greeting = client.Next();
    ASSERT_TRUE(greeting);
    EXPECT_EQ((*greeting)["type"], "state");
    EXPECT_EQ((*greeting)["data"], state);
    EXPECT_TRUE(isEventId((*greeting)["id"])) << *greeting;
    EXPECT_FALSE(greeting->contains("location"));
    expectLocation(client);
  }

  static void expectLocation(WsClient& client) {
    auto location = client.NextOfType("location");
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, (json{{"id", ""},
                               {"type", "location"},
                               {"data",
                                {{"green", true},
                                 {"ip", "127.0.0.77"},
                                 {"ipv6", ""},
                                 {"iso", "DE"},
                                 {"country", "Germany"},
                                 {"country_res", "Deutschland"},
                                 {"country_flag", "de.png"}}}}));
  }

  // A connection upgraded by hand on a raw socket, which answers nothing.
  std::unique_ptr<Connection> rawStream(const std::string& headers = {}) {
    auto c = std::make_unique<Connection>(server_->Port());
    c->Send(upgradeRequest(target(), headers));
    auto reply = c->Read();
    EXPECT_TRUE(reply && reply->status == 101);
    return c;
  }

  static std::string upgradeRequest(const std::string& target, const std::string& headers) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           headers + "\r\n";
  }

  std::size_t whoisRequests() const {
    std::size_t n = 0;
    for (const auto& r : stand_->Requests())
      n += r.params.contains("method") && r.params.at("method") == "whois";
    return n;
  }

  LogCapture log_;
  testing::TempDir machine_;
  testing::TempDir programData_;
  testing::ScopedEnv machineEnv_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
  testing::ScopedEnv programDataEnv_{"ProgramData", programData_.Path().string()};
  // While set, the provider fails every request.
  std::atomic<bool> providerDown_{false};
  // While set, the provider answers only once no listener is left (every event stream has
  // ended, as the service saw it).
  std::atomic<bool> providerAwaitsNoListener_{false};
  testing::ProviderMethods methods_{.clientKey = testing::kClientKey};
  std::unique_ptr<testing::ProviderStandIn> stand_ =
      testing::StandIn([this](const ProviderRequest& request) {
        if (providerDown_) return ProviderReply{.status = 500};
        if (providerAwaitsNoListener_) {
          (void)testing::WaitUntil([] { return event::ListenerCount() == 0; });
        }
        return methods_(request);
      });
  std::shared_ptr<tasks::TaskGroup> tasks_ = tasks::TaskGroup::Make();
  std::shared_ptr<Services> services_;
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::unique_ptr<Server> server_;
  std::thread serving_;
  // Declared last: the clients go before the server.
  ClientLoop loop_;
};

TEST_F(EventsTest, TheStreamFollowsTheConfigurationRoutesAndIsHandledOnTheConnection) {
  serve();
  auto routes = router_->Routes();
  auto at = std::find(routes.begin(), routes.end(), "GET /events");
  ASSERT_NE(at, routes.end());
  EXPECT_EQ(*(at - 1), "POST /configuration");
  EXPECT_EQ(*(at + 1), "POST /stop");
  EXPECT_TRUE(router_->Quick(Context(Request{http::verb::get, "/events", 11})));
}

// Every connection is greeted with the state, published on the bus, and then gets a location
// message of its own; every other open stream sees the greeting and looks up its own location.
struct GreetingCase : testing::NamedCase<GreetingCase> {
  // A registered profile's status, or none.
  std::optional<std::string> profileStatus;
  std::string state;
};

class EventsGreetingTest : public EventsTest, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(EventsGreetingTest, EveryConnectionIsGreetedAndEveryStreamLooksUpItsLocation) {
  serve();
  std::shared_ptr<profile::Profile> profile;
  if (GetParam().profileStatus) {
    profile = profile::Profile::New(services_->Profiles(),
                                    {.Id = "p1", .Status = *GetParam().profileStatus});
    (void)services_->Profiles()->Register(profile);
  }
  auto first = connect();
  expectGreeting(*first, GetParam().state);
  auto second = connect();
  expectGreeting(*second, GetParam().state);
  // The second greeting reached the first stream too, with the same identifier.
  auto seen = first->Next();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["type"], "state");
  EXPECT_EQ((*seen)["data"], GetParam().state);
  expectLocation(*first);
  auto greetings = log_.With("New connection");
  ASSERT_EQ(greetings.size(), 2u);
  for (const auto& e : greetings) {
    EXPECT_EQ(e.level, logger::Level::Info);
    EXPECT_EQ(LogCapture::FieldText(e, "state"), GetParam().state);
  }
  EXPECT_EQ(whoisRequests(), 3u);
  EXPECT_EQ(event::ListenerCount(), 2u);
  if (profile) (void)services_->Profiles()->Remove(*profile);
}

INSTANTIATE_TEST_SUITE_P(
    States, EventsGreetingTest,
    ::testing::Values(GreetingCase{{"NoProfile"}, std::nullopt, "disconnected"},
                      GreetingCase{{"ConnectedProfile"}, "connected", "connected"}),
    testing::CaseName);

TEST_F(EventsTest, EveryStateMessageIsFollowedByALocationMessage) {
  serve();
  auto client = connect();
  expectGreeting(*client, "disconnected");
  for (const char* state : {"connected", "disconnected"}) {
    event::Event e;
    e.Type = "state";
    e.Data = event::Json(state);
    std::move(e).Publish();
  }
  std::vector<std::string> states;
  int locations = 0;
  for (int i = 0; i < 4; ++i) {
    auto message = client->Next();
    ASSERT_TRUE(message) << i;
    if ((*message)["type"] == "state") {
      states.push_back((*message)["data"]);
    } else {
      ASSERT_EQ((*message)["type"], "location");
      EXPECT_EQ((*message)["id"], "");
      EXPECT_FALSE(message->contains("location"));
      ++locations;
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(locations, 2);
  EXPECT_EQ(whoisRequests(), 3u);
}

// Only a whole message of exactly "awake" counts, whether text or binary, in one frame or
// several.
struct AwakeCase : testing::NamedCase<AwakeCase> {
  std::vector<std::string> pieces;
  bool binary;
  bool counts;
};

class EventsAwakeTest : public EventsTest, public ::testing::WithParamInterface<AwakeCase> {};

TEST_P(EventsAwakeTest, OnlyTheExactWordSetsLastAwake) {
  serve();
  auto client = connect();
  expectGreeting(*client, "disconnected");
  const auto long_ago = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
  event::SetLastAwake(long_ago);
  ASSERT_TRUE(client->Send(GetParam().pieces, GetParam().binary));
  // The pong comes once the reader has taken the message.
  ASSERT_TRUE(client->PingPong());
  EXPECT_EQ(event::LastAwake() != long_ago, GetParam().counts);
}

INSTANTIATE_TEST_SUITE_P(Messages, EventsAwakeTest,
                         ::testing::Values(AwakeCase{{"Text"}, {"awake"}, false, true},
                                           AwakeCase{{"Binary"}, {"awake"}, true, true},
                                           AwakeCase{{"InFrames"}, {"aw", "", "ake"}, false, true},
                                           AwakeCase{{"Capitals"}, {"AWAKE"}, false, false},
                                           AwakeCase{{"LeadingBlank"}, {" awake"}, false, false},
                                           AwakeCase{
                                               {"TrailingLineBreak"}, {"awake\n"}, false, false},
                                           AwakeCase{{"Shorter"}, {"awak"}, false, false},
                                           AwakeCase{{"Twice"}, {"awake", "awake"}, false, false},
                                           AwakeCase{{"Empty"}, {""}, true, false}),
                         testing::CaseName);

TEST_F(EventsTest, AHugeClientMessageIsDroppedAndTheStreamGoesOn) {
  serve();
  auto client = connect();
  expectGreeting(*client, "disconnected");
  const auto long_ago = std::chrono::system_clock::time_point{} + std::chrono::hours(1);
  event::SetLastAwake(long_ago);
  // It starts with the word, but it is not the word.
  ASSERT_TRUE(client->Send("awake" + std::string(100 * 1024, 'x')));
  ASSERT_TRUE(client->PingPong());
  EXPECT_EQ(event::LastAwake(), long_ago);
  event::Publish("wakeup");
  auto wakeup = client->Next();
  ASSERT_TRUE(wakeup);
  EXPECT_EQ((*wakeup)["type"], "wakeup");
  EXPECT_EQ((*wakeup)["data"], nullptr);
  ASSERT_TRUE(client->Send("awake"));
  ASSERT_TRUE(client->PingPong());
  EXPECT_NE(event::LastAwake(), long_ago);
  EXPECT_TRUE(log_.With("events: Panic").empty());
}

// With no events a stream carries pings, one per period with an empty payload, and nothing else.
// A client that answers them stays; one that never does is dropped once the pong wait has passed
// since the start, and its listener is closed.
TEST_F(EventsTest, PingsKeepAnsweringClientsAndASilentClientIsDropped) {
  const settings::Timings timings = shortTimings();
  serve(timings);
  auto answering = connect();
  expectGreeting(*answering, "disconnected");
  const auto start = Clock::now();
  auto silent = rawStream();
  std::vector<Frame> frames;
  while (auto frame = readFrame(*silent)) frames.push_back(*frame);
  const auto dropped = Clock::now();
  ASSERT_TRUE(silent->WaitClosed());
  EXPECT_GE(dropped - start, timings.eventsPongWait);

  std::vector<Frame> pings;
  std::vector<std::string> texts;
  for (const auto& f : frames) {
    if (f.opcode == kPing) {
      pings.push_back(f);
    } else {
      ASSERT_EQ(f.opcode, kText);
      texts.push_back(json::parse(f.payload)["type"]);
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"state", "location"}));
  // The period is kept: the k-th ping comes no sooner than k periods after the start.
  ASSERT_GE(pings.size(), 2u);
  for (std::size_t k = 0; k < pings.size(); ++k) {
    EXPECT_TRUE(pings[k].payload.empty());
    EXPECT_GE(pings[k].at - start, timings.eventsPingPeriod * static_cast<int>(k + 1)) << k;
  }
  ASSERT_TRUE(testing::WaitUntil([] { return event::ListenerCount() == 1; }));

  // The answering client outlives several pong waits, and its stream still works.
  std::this_thread::sleep_for(timings.eventsPongWait * 2);
  EXPECT_FALSE(answering->Closed());
  EXPECT_GE(answering->Pings().size(), 5u);
  for (const auto& payload : answering->Pings()) EXPECT_TRUE(payload.empty());
  // It got its greeting and the silent client's, each with a location, and nothing else.
  auto seen = answering->Next();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["type"], "state");
  expectLocation(*answering);
  EXPECT_FALSE(answering->NextText(0ms));
  event::Publish("wakeup");
  auto wakeup = answering->Next();
  ASSERT_TRUE(wakeup);
  EXPECT_EQ((*wakeup)["type"], "wakeup");
}

// A request that is no WebSocket handshake gets Beast's refusal, and the handler's error is
// logged; no listener is made. Without the key the gate refuses it before any handler runs.
struct RefusalCase : testing::NamedCase<RefusalCase> {
  std::string request;
  int status;
  std::string body;
  // The Sec-WebSocket-Version header of the answer.
  std::string version;
};

class EventsRefusalTest : public EventsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EventsRefusalTest, TheUpgradeIsRefusedWithItsOwnErrorAndTheHandlerErrorIsLogged) {
  serve();
  const auto& c = GetParam();
  std::string request = std::regex_replace(c.request, std::regex("KEY"), auth::Key());
  Connection conn(server_->Port());
  conn.Send(request);
  auto reply = conn.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  EXPECT_EQ(reply->body, c.body);
  EXPECT_EQ(reply->Header("sec-websocket-version"), c.version);
  EXPECT_TRUE(conn.WaitClosed());
  auto errors = log_.With("handlers: Handler error");
  if (c.status == 401) {
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(log_.With("Handler: /events").empty());
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, logger::Level::Error);
    EXPECT_NE(LogCapture::FieldText(errors[0], "error").find(c.body), std::string::npos)
        << LogCapture::FieldText(errors[0], "error");
  }
  EXPECT_TRUE(log_.With("New connection").empty());
  EXPECT_EQ(event::ListenerCount(), 0u);
  EXPECT_EQ(whoisRequests(), 0u);
}

const std::string kHandshake =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, EventsRefusalTest,
    ::testing::Values(
        RefusalCase{{"PlainGet"},
                    "GET /events?key=KEY HTTP/1.1\r\nHost: x\r\n\r\n",
                    400,
                    "The WebSocket handshake Connection field is missing",
                    ""},
        RefusalCase{{"KeepAliveGet"},
                    "GET /events?key=KEY HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
                    400,
                    "The WebSocket handshake Connection field is missing the upgrade token",
                    ""},
        RefusalCase{{"OtherProtocol"},
                    "GET /events?key=KEY HTTP/1.1\r\nHost: x\r\nUpgrade: h2c\r\n"
                    "Connection: Upgrade\r\n\r\n",
                    400,
                    "The WebSocket handshake Upgrade field is missing the websocket token",
                    ""},
        RefusalCase{{"NoKey"},
                    "GET /events?key=KEY HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
                    400,
                    "The WebSocket handshake Sec-WebSocket-Key field is missing",
                    ""},
        RefusalCase{{"OldVersion"},
                    "GET /events?key=KEY HTTP/1.1\r\nHost: x\r\n" + kHandshake +
                        "Sec-WebSocket-Version: 8\r\n\r\n",
                    426,
                    "The WebSocket handshake Sec-WebSocket-Version field is invalid",
                    "13"},
        RefusalCase{{"NoAccessKey"},
                    "GET /events HTTP/1.1\r\nHost: x\r\n" + kHandshake +
                        "Sec-WebSocket-Version: 13\r\n\r\n",
                    401,
                    R"({"error":"unauthorized","status":"error"})",
                    ""}),
    testing::CaseName);

TEST_F(EventsTest, TheKeyMayAlsoComeAsABearerToken) {
  serve();
  Connection c(server_->Port());
  c.Send(upgradeRequest("/events", testing::Bearer(auth::Key())));
  auto reply = c.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 101);
  auto greeting = readFrame(c);
  ASSERT_TRUE(greeting);
  EXPECT_EQ(json::parse(greeting->payload)["type"], "state");
}

TEST_F(EventsTest, AFailedLocationLookupIsLoggedAndTheStreamGoesOn) {
  serve();
  providerDown_ = true;
  auto client = connect();
  auto greeting = client->Next();
  ASSERT_TRUE(greeting);
  EXPECT_EQ((*greeting)["type"], "state");
  ASSERT_TRUE(testing::WaitUntil([&] { return !log_.With("Whois error").empty(); }));
  auto failed = log_.With("Whois error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logger::Level::Error);
  EXPECT_NE(LogCapture::FieldText(failed[0], "error"), "<missing>");
  // No location message came before the next event.
  event::Publish("wakeup");
  auto next = client->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "wakeup");
  // The provider back, the next state brings a location again.
  providerDown_ = false;
  event::Event state;
  state.Type = "state";
  state.Data = event::Json("connected");
  std::move(state).Publish();
  auto after = client->Next();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["type"], "state");
  expectLocation(*client);
  EXPECT_TRUE(log_.With("Whois WS error").empty());
}

TEST_F(EventsTest, ALocationForAConnectionThatEndedIsLoggedAsNotWritten) {
  serve();
  // The location is answered only after the service has seen the connection end, however
  // long that takes on a loaded machine.
  providerAwaitsNoListener_ = true;
  auto client = connect();
  auto greeting = client->Next();
  ASSERT_TRUE(greeting);
  client.reset();
  ASSERT_TRUE(testing::WaitUntil([&] { return !log_.With("Whois WS error").empty(); }));
  ASSERT_TRUE(testing::WaitUntil([] { return event::ListenerCount() == 0; }));
  auto notWritten = log_.With("Whois WS error");
  ASSERT_EQ(notWritten.size(), 1u);
  EXPECT_NE(LogCapture::FieldText(notWritten[0], "error"), "<missing>");
  EXPECT_TRUE(log_.With("Whois error").empty());
}

// A client that stops reading holds nobody up: the others get every event in order, and the
// stuck one is dropped at its write deadline, its listener closed and its session released.
TEST_F(EventsTest, AClientThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  settings::Timings timings = shortTimings();
  // Only the write deadline can end the stuck stream.
  timings.eventsPingPeriod = 60s;
  timings.eventsPongWait = 60s;
  timings.eventsWriteWait = 500ms;
  serve(timings);
  auto a = connect();
  auto b = connect();
  auto stuck = rawStream();
  ASSERT_TRUE(testing::WaitUntil([&] { return event::ListenerCount() == 3; }));
  ASSERT_EQ(server_->UpgradedConnections(), 3u);

  constexpr int kEvents = 10000;
  // Far more than the socket buffers between the server and the stuck client hold.
  const std::string padding(1000, 'p');
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      event::Publish("output", event::Json{{"n", i}, {"padding", padding}});
    }
  });
  for (auto* client : {a.get(), b.get()}) {
    for (int i = 0; i < kEvents;) {
      auto text = client->NextText();
      ASSERT_TRUE(text) << i;
      // Read without parsing the padding: the greetings and locations come in between.
      if (auto n = outputNumber(*text)) {
        ASSERT_EQ(*n, i);
        ++i;
      }
    }
  }
  publisher.join();
  ASSERT_TRUE(testing::WaitUntil([&] { return event::ListenerCount() == 2; }));
#ifdef _WIN32
  // Under Wine the write still pending on the closed socket was seen to keep the stream's
  // session for more than 10 s while its client read nothing; there the client reads first.
  EXPECT_TRUE(stuck->WaitClosed(30s));
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->UpgradedConnections() == 2; }));
#else
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->UpgradedConnections() == 2; }));
  // The stuck client finds its stream ended once it reads again.
  EXPECT_TRUE(stuck->WaitClosed(30s));
#endif
  EXPECT_FALSE(a->Closed());
  EXPECT_FALSE(b->Closed());
}

// An event whose live data fails to turn into JSON.
struct FailingSource : event::JsonSource {
  event::Json ToJson() const override { throw std::runtime_error("no JSON today"); }
};

TEST_F(EventsTest, AFaultInAStreamIsLoggedAsPanicAndEndsOnlyThatStream) {
  serve();
  auto client = connect();
  expectGreeting(*client, "disconnected");
  event::Publish("update", event::Payload(std::make_shared<const FailingSource>()));
  EXPECT_TRUE(client->WaitClosed());
  auto panics = log_.With("events: Panic");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, logger::Level::Error);
  EXPECT_NE(LogCapture::FieldText(panics[0], "panic").find("no JSON today"), std::string::npos);
  EXPECT_NE(LogCapture::FieldText(panics[0], "stack"), "<missing>");
  ASSERT_TRUE(testing::WaitUntil([] { return event::ListenerCount() == 0; }));
  // The server and new streams go on.
  auto next = connect();
  expectGreeting(*next, "disconnected");
}

TEST_F(EventsTest, ClosingTheServerEndsEveryStream) {
  serve();
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(testing::WaitUntil([&] { return event::ListenerCount() == 2; }));
  closeServer();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_EQ(event::ListenerCount(), 0u);
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->UpgradedConnections() == 0; }));
}

}  // namespace
}  // namespace vpnombrix::api
