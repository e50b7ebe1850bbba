// The "/ombrix" routes through the router, with the shared client pointed at a TLS stand-in on
// 127.0.0.1: their answers, their own failure handler, and the lock that serialises the
// promotion and time-zone routes.
#include "api/routes.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "api/services_fixture.hpp"
#include "provider/detector.hpp"
#include "support/log_capture.hpp"
#include "support/named_case.hpp"
#include "support/sockets.hpp"
#include "support/test_support.hpp"
#include "zip_builder.hpp"

namespace vpnombrix::api {
namespace {

using testing::LogCapture;
using testing::ProviderReply;
using testing::ProviderRequest;

namespace sockets = vpnombrix::testing::sockets;

// A loopback listener that accepts connections (the kernel completes them), for the probes.
class OpenPort {
 public:
  OpenPort() {
    fd_ = sockets::Open();
    port_ = sockets::BindLoopback(fd_);
    // Nothing here takes the connections out of the queue, so the backlog of 64 has to hold those
    // that the probes of one test open.
    sockets::Listen(fd_, 64);
  }
  // The object owns the socket, and a copy would close it a second time. Tests keep one local
  // object and pass on only its address.
  ~OpenPort() { sockets::Close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  sockets::Socket fd_ = sockets::kInvalid;
  unsigned short port_ = 0;
};

class OmbrixRoutesTest : public ::testing::Test {
 protected:
  // The handlers that wrap the routes are put in first, in the order Recovery, then Errors, and
  // the routes are registered last.
  void SetUp() override {
    router_.Use(Recovery());
    router_.Use(Errors());
    RegisterOmbrix(router_, *services_);
  }

  // The provider's answer to a method (or to a path of a direct link).
  void reply(const std::string& key, ProviderReply r) {
    std::lock_guard lock(mutex_);
    replies_[key] = std::move(r);
  }

  // Calls the router directly in the caller's thread, without a connection, and returns the
  // context so that the status, type and body can be checked afterwards. The 11 stands for
  // HTTP/1.1.
  Context serve(const std::string& method, const std::string& target, std::string body = {}) {
    Request req{http::string_to_verb(method), target, 11};
    req.body() = std::move(body);
    Context ctx(std::move(req));
    router_.Serve(ctx);
    return ctx;
  }

  static settings::Timings timings() {
    settings::Timings t;
    // Room for a slow (sanitised) run: the routes' 5 s limits become 2.5 s.
    t.providerSecond = std::chrono::milliseconds(500);
    t.reachabilityProbe = std::chrono::milliseconds(300);
    return t;
  }

  LogCapture log_;
  testing::TempDir programData_;
  testing::ScopedEnv programDataEnv_{"ProgramData", programData_.Path().string()};
  std::mutex mutex_;
  std::map<std::string, ProviderReply> replies_;
  std::unique_ptr<testing::ProviderStandIn> stand_ =
      testing::StandIn([this](const ProviderRequest& r) {
        std::lock_guard lock(mutex_);
        // An API request is looked up by its decrypted method, any other by its path, such as
        // "/cfg.zip". An API request without a method gets the empty key.
        auto method = r.params.find("method");
        std::string key = r.path != "/apiNew.php"    ? r.path
                          : method == r.params.end() ? std::string()
                                                     : method->second;
        auto it = replies_.find(key);
        // Without a matching reply the answer is 404. Tests use this to play a provider that is
        // down: they simply register nothing.
        return it == replies_.end() ? ProviderReply{.status = 404} : it->second;
      });
  std::shared_ptr<Services> services_ = vpnombrix::testing::NewServices(
      utils::Locations::Make(false), timings(),
      std::make_shared<const settings::Deployment>(testing::StandInDeployment(stand_->Address())),
      testing::ClientTasks());
  Router router_;
};

TEST_F(OmbrixRoutesTest, RegistersTheProviderRoutesInTableOrder) {
  // The whole list is compared with its order, so adding, removing or moving a route means
  // changing this list as well.
  EXPECT_EQ(router_.Routes(),
            (std::vector<std::string>{
                "GET /ombrix/check", "POST /ombrix/pinger", "GET /ombrix/version",
                "GET /ombrix/whois", "GET /ombrix/zip", "GET /ombrix/promo",
                "GET /ombrix/promo-window", "GET /ombrix/get-timezones", "GET /ombrix/code",
                "GET /ombrix/options", "GET /ombrix/pf_on", "GET /ombrix/pf_off"}));
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  // The size is known beforehand, so the text is allocated once; the nesting case below repeats
  // its pieces 100000 times.
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A client's list with one location of `count` server addresses.
std::string listOfAddresses(std::size_t count) {
  std::string body = R"([{"name":"n","country":"C","tcp":true,"tcp_remote_ips":{)";
  for (std::size_t i = 1; i <= count; ++i)
    body += (i > 1 ? ",\"127.0.0.1:" : "\"127.0.0.1:") + std::to_string(i) + "\":99999";
  return body + "}}]";
}

// The table fills this with nested braces: the first pair gives the base its case name, and the
// rest follow the members in the order declared here. Moving a member means changing every entry.
struct AnswerCase : testing::NamedCase<AnswerCase> {
  std::string method;
  std::string target;
  std::string body;
  std::map<std::string, ProviderReply> provider;
  int status;
  std::string answer;
  // Decrypted parameters the provider must have seen last (empty: not checked).
  std::map<std::string, std::string> sent;
};

class OmbrixAnswerTest : public OmbrixRoutesTest,
                         public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OmbrixAnswerTest, AnswersAsTheClientExpects) {
  const auto& c = GetParam();
  // The replies have to be in place before the request is served, since the route asks the
  // provider while it runs.
  for (const auto& [key, r] : c.provider) reply(key, r);
  Context ctx = serve(c.method, c.target, c.body);
  EXPECT_EQ(ctx.StatusCode(), c.status);
  // Errors are held to the same content type as successful answers.
  EXPECT_EQ(ctx.ContentType().value_or(""), kJsonType);
  EXPECT_EQ(ctx.ResponseBody(), c.answer);
  if (!c.sent.empty()) {
    auto requests = stand_->Requests();
    ASSERT_FALSE(requests.empty());
    // Looks at the last request, and only at the names listed in the case. Other parameters sent
    // along do not fail it.
    for (const auto& [name, value] : c.sent) EXPECT_EQ(requests.back().params[name], value) << name;
  }
}

const std::string kPromoAnswer =
    R"({"id":"3","url":"http://a.example/x?u=http://b","times":"2","random":"x"})";
const std::string kPromoData =
    R"({"id":3,"url":"https://a.example/x?u=https://b","times":2,"random":0,"random_from":0,)"
    R"("random_to":0,"timeout":0,"afterStarts":0,"afterConnects":0,"afterDays":0,"onStart":0,)"
    R"("onConnect":0,"onClose":0})";

INSTANTIATE_TEST_SUITE_P(
    Routes, OmbrixAnswerTest,
    ::testing::Values(
        AnswerCase{{"Check"}, "GET", "/ombrix/check", "", {}, 200, R"({"status":"ok"})", {}},
        AnswerCase{{"PingerEmpty"},
                   "POST",
                   "/ombrix/pinger?ip=1&force=1",
                   "[]",
                   {},
                   200,
                   R"({"data":[],"status":"ok"})",
                   {}},
        AnswerCase{{"PingerObject"},
                   "POST",
                   "/ombrix/pinger",
                   R"({"name":"x"})",
                   {},
                   400,
                   R"({"error":"Pinger JSON decode error","status":"error"})",
                   {}},
        AnswerCase{{"PingerNestedTooDeep"},
                   "POST",
                   "/ombrix/pinger",
                   "[" + repeated(R"({"cities":[)", 100000) + repeated("]}", 100000) + "]",
                   {},
                   400,
                   R"({"error":"Pinger JSON decode error","status":"error"})",
                   {}},
        AnswerCase{{"PingerTooManyAddresses"},
                   "POST",
                   "/ombrix/pinger",
                   listOfAddresses(provider::kMaxProbeAddresses + 1),
                   {},
                   400,
                   R"({"error":"Pinger data error","status":"error"})",
                   {}},
        AnswerCase{{"PingerMalformed"},
                   "POST",
                   "/ombrix/pinger",
                   "[{",
                   {},
                   400,
                   R"({"error":"Pinger JSON decode error","status":"error"})",
                   {}},
        AnswerCase{{"VersionNumber"},
                   "GET",
                   "/ombrix/version?code=acc",
                   "",
                   {{"get", {.body = R"({"version":"12"})"}}},
                   200,
                   R"({"data":12,"status":"ok"})",
                   {{"method", "get"}, {"type", "version"}, {"code", "acc"}}},
        AnswerCase{{"VersionNotANumber"},
                   "GET",
                   "/ombrix/version",
                   "",
                   {{"get", {.body = R"({"version":"new"})"}}},
                   200,
                   R"({"data":0,"status":"ok"})",
                   {{"code", ""}}},
        AnswerCase{{"VersionProviderDown"},
                   "GET",
                   "/ombrix/version",
                   "",
                   {{"get", {.status = 500}}},
                   500,
                   R"({"error":"requests to API failed","status":"error"})",
                   {}},
        AnswerCase{
            {"VersionWrongType"},
            "GET",
            "/ombrix/version",
            "",
            {{"get", {.body = R"({"version":12})"}}},
            500,
            R"({"error":"json: cannot decode member \"version\" as a text: it is a number","status":"error"})",
            {}},
        AnswerCase{{"Whois"},
                   "GET",
                   "/ombrix/whois",
                   "",
                   {{"whois", {.body = R"({"IP":"10.2.3.4","green":true})"}}},
                   200,
                   R"({"data":{"green":true,"ip":"10.2.3.4","ipv6":"","iso":"","country":"",)"
                   R"("country_res":"","country_flag":""},"status":"ok"})",
                   {}},
        AnswerCase{{"PromoLinksBecomeHttps"},
                   "GET",
                   "/ombrix/promo?code=c&times=5",
                   "",
                   {{"promo", {.body = kPromoAnswer}}},
                   200,
                   R"({"data":)" + kPromoData + R"(,"status":"ok"})",
                   {{"method", "promo"}, {"code", "c"}, {"times", "5"}}},
        AnswerCase{{"PromoWindowHttpsUnchanged"},
                   "GET",
                   "/ombrix/promo-window?times=1",
                   "",
                   {{"block", {.body = R"({"url":"https://x/http://"})"}}},
                   200,
                   R"({"data":{"id":0,"url":"https://x/https://","times":0,"random":0,)"
                   R"("random_from":0,"random_to":0,"timeout":0,"afterStarts":0,)"
                   R"("afterConnects":0,"afterDays":0,"onStart":0,"onConnect":0,"onClose":0},)"
                   R"("status":"ok"})",
                   {{"method", "block"}, {"times", "1"}}},
        AnswerCase{
            {"PromoDecodeError"},
            "GET",
            "/ombrix/promo",
            "",
            {{"promo", {.body = R"({"id":3})"}}},
            500,
            R"({"error":"json: cannot decode member \"id\" as a text: it is a number","status":"error"})",
            {}},
        AnswerCase{{"Timezones"},
                   "GET",
                   "/ombrix/get-timezones",
                   "",
                   {{"getTimezones", {.body = R"({"b":"B","a":"A"})"}}},
                   200,
                   R"({"data":{"a":"A","b":"B"},"status":"ok"})",
                   {}},
        AnswerCase{{"TimezonesDown"},
                   "GET",
                   "/ombrix/get-timezones",
                   "",
                   {},
                   500,
                   R"({"error":"requests to API failed","status":"error"})",
                   {}},
        AnswerCase{{"OptionsProviderDown"},
                   "GET",
                   "/ombrix/options",
                   "",
                   {},
                   200,
                   R"({"data":{},"status":"ok"})",
                   {}},
        AnswerCase{{"Options"},
                   "GET",
                   "/ombrix/options",
                   "",
                   {{"server-options", {.body = R"({"p":["1"]})"}}},
                   200,
                   R"({"data":{"p":["1"]},"status":"ok"})",
                   {}},
        AnswerCase{{"PortForwardingOn"},
                   "GET",
                   "/ombrix/pf_on?code=k",
                   "",
                   {{"pf_on", {.body = R"({"port":4000,"ok":true})"}}},
                   200,
                   R"({"data":{"ok":true,"port":4000},"status":"ok"})",
                   {{"method", "pf_on"}, {"code", "k"}}},
        AnswerCase{{"PortForwardingOffDown"},
                   "GET",
                   "/ombrix/pf_off?code=k",
                   "",
                   {},
                   500,
                   R"({"error":"requests to API failed","status":"error"})",
                   {}}),
    testing::CaseName);

TEST_F(OmbrixRoutesTest, CodeAnswersTheStoredKeyOrTheEmptyText) {
  // No key file exists yet, and this is no error: the route answers 200 with an empty text.
  EXPECT_EQ(serve("GET", "/ombrix/code").ResponseBody(), R"({"data":"","status":"ok"})");
  testing::WriteFile(programData_ / "vokey.tmp", "k-1\n");
  Context ctx = serve("GET", "/ombrix/code");
  EXPECT_EQ(ctx.StatusCode(), 200);
  // The content of the file is passed on untouched, including its line end.
  EXPECT_EQ(ctx.ResponseBody(), R"({"data":"k-1\n","status":"ok"})");
}

TEST_F(OmbrixRoutesTest, ZipBuildsTheMeasuredServerList) {
  OpenPort server;
  std::string tcp = "client\nremote " + server.Address().substr(0, 9) + " " +
                    server.Address().substr(10) + " tcp\n";
  // The names steer the grouping. The Germany file and its "_udp" partner become one server with
  // both protocols, and the two files with "DoubleVPN#" become cities of one group. "Two" is
  // stored before "One" so that the order of the answer cannot simply be that of the archive.
  std::string archive = testing::BuildZip({{"a_b_Germany.ovpn", tcp},
                                           {"a_b_Germany_udp.ovpn", "remote 10.0.0.1 1194 udp\n"},
                                           {"a_b_DoubleVPN#Two.ovpn", tcp},
                                           {"a_b_DoubleVPN#One.ovpn", tcp}});
  reply("zip", {.body = R"({"zip":"https://)" + stand_->Address() + R"(/cfg.zip","result":"ok"})"});
  reply("/cfg.zip", {.body = archive});
  reply("whois", {.body = R"({"ip":"10.9.9.9"})"});
  Context ctx = serve("GET", "/ombrix/zip?code=acc");
  ASSERT_EQ(ctx.StatusCode(), 200) << ctx.ResponseBody();
  auto answer = nlohmann::json::parse(ctx.ResponseBody());
  EXPECT_EQ(answer["status"], "ok");
  const auto& data = answer["data"];
  // Four configurations make two entries, the group first and Germany second.
  ASSERT_EQ(data.size(), 2u);
  const auto& group = data[0];
  EXPECT_EQ(group["country"], "DoubleVPN");
  EXPECT_EQ(group["name"], "");
  ASSERT_EQ(group["cities"].size(), 2u);
  // The cities are ordered by name, so "One" comes first although the archive holds it last.
  EXPECT_EQ(group["cities"][0]["city"], "One");
  EXPECT_EQ(group["cities"][1]["city"], "Two");
  // Measured: below the double-VPN starting value; the group holds the smallest result of its
  // cities (the same address is probed twice, and each city holds the better of both results).
  double one = group["cities"][0]["pings"]["0.0.0.0"], two = group["cities"][1]["pings"]["0.0.0.0"];
  // 9999 would mean that no probe had improved the starting value.
  EXPECT_LT(one, 9999.0);
  EXPECT_EQ(one, two);
  EXPECT_GT(group["pings"]["0.0.0.0"].get<double>(), 0.0);
  EXPECT_LE(group["pings"]["0.0.0.0"].get<double>(), one);
  EXPECT_TRUE(group["last_ping_checks"]["0.0.0.0"].is_number_integer());
  const auto& germany = data[1];
  // The merged server carries the name of the TCP file.
  EXPECT_EQ(germany["name"], "a_b_Germany.ovpn");
  EXPECT_EQ(germany["tcp"], true);
  EXPECT_EQ(germany["udp"], true);
  // The address lists keep their 99999 even after measuring; the results are found under "pings".
  // A braced list of pairs that start with a text becomes a JSON object here.
  EXPECT_EQ(germany["tcp_remote_ips"], nlohmann::json({{server.Address(), 99999.0}}));
  EXPECT_EQ(germany["udp_remote_ips"], nlohmann::json({{"10.0.0.1:1194", 99999.0}}));
  EXPECT_TRUE(germany["config"]["udp"].is_string());
  auto requests = stand_->Requests();
  // Only the first three requests and their order are fixed: the link, the archive, then the query
  // for the caller's own address. More requests would not fail the test.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].params["method"], "zip");
  EXPECT_EQ(requests[0].params["code"], "acc");
  EXPECT_EQ(requests[1].path, "/cfg.zip");
  EXPECT_EQ(requests[2].params["method"], "whois");
}

TEST_F(OmbrixRoutesTest, ZipFailsWhenNoAddressGivesAnArchive) {
  reply("zip", {.body = R"({"zip":"https://)" + stand_->Address() + R"(/cfg.zip"})"});
  // The download itself succeeds with status 200, so the failure comes from reading the content as
  // an archive.
  reply("/cfg.zip", {.body = "this is no archive"});
  Context ctx = serve("GET", "/ombrix/zip");
  EXPECT_EQ(ctx.StatusCode(), 500);
  // The client gets the general text, while the log holds a single line about the unusable data.
  EXPECT_EQ(ctx.ResponseBody(), R"({"error":"all attempts failed","status":"error"})");
  EXPECT_EQ(log_.With("ZIP Data Error").size(), 1u);
}

// Texts from outside that are not UTF-8 (a Latin-1 byte in an archive member, in the key file)
// reach the client with U+FFFD in place of the invalid sequence; the rest of the answer stands.
TEST_F(OmbrixRoutesTest, TextsThatAreNotUtf8AreAnsweredWithReplacementCharacters) {
  // The three bytes that encode U+FFFD in UTF-8.
  const std::string replaced = "\xEF\xBF\xBD";
  // The byte ff cannot occur in UTF-8. The escape ends before '-', which is no hexadecimal digit,
  // so the key is 'k', that one byte, "-1" and a line end.
  testing::WriteFile(programData_ / "vokey.tmp", "k\xff-1\n");
  Context code = serve("GET", "/ombrix/code");
  EXPECT_EQ(code.StatusCode(), 200);
  EXPECT_EQ(code.ResponseBody(), "{\"data\":\"k" + replaced + "-1\\n\",\"status\":\"ok\"}");

  reply("zip", {.body = R"({"zip":"https://)" + stand_->Address() + R"(/cfg.zip"})"});
  // The byte fc is the Latin-1 letter in "Zürich"; the escape stops at 'r', which is no
  // hexadecimal digit.
  reply("/cfg.zip", {.body = testing::BuildZip({{"a_b_Switzerland.ovpn", "client\n# Z\xfcrich\n"},
                                                {"a_b_Austria.ovpn", "client\n"}})});
  reply("whois", {.body = R"({"ip":"10.9.9.9"})"});
  Context zip = serve("GET", "/ombrix/zip");
  ASSERT_EQ(zip.StatusCode(), 200) << zip.ResponseBody();
  auto list = nlohmann::json::parse(zip.ResponseBody())["data"];
  ASSERT_EQ(list.size(), 2u);
  // The list is sorted by country, so Austria leads although it is second in the archive. The
  // faulty text is therefore in entry 1.
  EXPECT_EQ(list[0]["country"], "Austria");
  EXPECT_EQ(list[1]["config"]["tcp"], "client\n# Z" + replaced + "rich\n");
  // The JSON library throws by default when it prints text that is not UTF-8. No panic in the log
  // shows that such a text did not end in a fault.
  EXPECT_TRUE(log_.With("handlers: Handler panic").empty());
}

TEST_F(OmbrixRoutesTest, PingerMeasuresTheClientsList) {
  OpenPort server;
  // The list looks like one the client holds from before: it has a member that measuring has no
  // use for, and its "last_ping_checks" is null, which must be accepted like a missing one.
  std::string body = R"([{"name":"n","country":"C","tcp":true,"ip":"keep","tcp_remote_ips":{")" +
                     server.Address() + R"(":99999},"last_ping_checks":null}])";
  Context ctx = serve("POST", "/ombrix/pinger?ip=x&force=0", body);
  ASSERT_EQ(ctx.StatusCode(), 200) << ctx.ResponseBody();
  auto data = nlohmann::json::parse(ctx.ResponseBody())["data"];
  // What the client sent along comes back unchanged next to the new measurements.
  EXPECT_EQ(data[0]["ip"], "keep");
  EXPECT_LT(data[0]["pings"]["0.0.0.0"].get<double>(), 9999.0);
  // The null has been replaced by an object with a whole number for the time of the check.
  EXPECT_TRUE(data[0]["last_ping_checks"]["0.0.0.0"].is_number_integer());
}

// The shared client's every exchange faults.
class OmbrixPanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address is never connected to, because the transport set below takes the place of the
    // network.
    auto config = testing::TestConfig({"127.0.0.1:1"});
    config.transport = [](const provider::HttpRequest&) -> provider::HttpAnswer {
      throw std::runtime_error("transport fault");
    };
    // The client is swapped inside the existing services, so the routes under test see the
    // faulting one.
    services_->ombrixCli = std::make_shared<provider::OmbrixAPI>(std::move(config));
    router_.Use(Recovery());
    router_.Use(Errors());
    RegisterOmbrix(router_, *services_);
  }
  Context serve(const std::string& target) {
    Context ctx(Request{http::verb::get, target, 11});
    router_.Serve(ctx);
    return ctx;
  }
  LogCapture log_;
  std::shared_ptr<Services> services_ = vpnombrix::testing::NewServices(
      utils::Locations::Make(false), {}, std::make_shared<const settings::Deployment>(),
      testing::ClientTasks());
  Router router_;
};

TEST_F(OmbrixPanicTest, RoutesWithTheirOwnHandlerAnswerPanic) {
  // Twice each: a lock taken by the route is released by the fault.
  for (int round = 0; round < 2; ++round) {
    // These routes ask the provider and catch faults themselves. "/ombrix/zip" is missing because
    // its fault takes another way, shown in the next test. The options route is included although
    // it turns ordinary failures into an empty object: an exception goes past that.
    for (const char* target :
         {"/ombrix/version", "/ombrix/whois", "/ombrix/promo", "/ombrix/promo-window",
          "/ombrix/get-timezones", "/ombrix/options", "/ombrix/pf_on", "/ombrix/pf_off"}) {
      Context ctx = serve(target);
      EXPECT_EQ(ctx.StatusCode(), 500) << target;
      EXPECT_EQ(ctx.ResponseBody(), R"({"error":"Panic","status":"error"})") << target;
    }
  }
  // Eight routes in two rounds make 16 faults, each logged once.
  EXPECT_EQ(log_.With("transport fault").size(), 16u);
  // The routes' own handler dealt with every fault, so none travelled on to the router's.
  EXPECT_TRUE(log_.With("handlers: Handler panic").empty());
}

TEST_F(OmbrixPanicTest, ZipFaultReachesTheRouterRecovery) {
  // The link request answers (a fault there is caught inside DoAll); the download faults.
  auto config = testing::TestConfig({"127.0.0.1:1"});
  // Tells the two kinds of request apart by the URL: the API path gets a valid link, anything else
  // is the download and throws.
  config.transport = [](const provider::HttpRequest& request) -> provider::HttpAnswer {
    if (request.url.find("/apiNew.php") == std::string::npos)
      throw std::runtime_error("download fault");
    provider::HttpAnswer link;
    // Both the flag and the status are set so that the exchange counts as answered and the route
    // goes on to the download.
    link.answered = true;
    link.status = 200;
    link.body = R"({"zip":"https://127.0.0.1:1/cfg.zip"})";
    return link;
  };
  // The routes were registered in SetUp with another client. Replacing it now still works because
  // they take the client from the services when a request is served.
  services_->ombrixCli = std::make_shared<provider::OmbrixAPI>(std::move(config));
  Context ctx = serve("/ombrix/zip");
  EXPECT_EQ(ctx.StatusCode(), 500);
  // The router's recovery answers with a bare 500, unlike the JSON "Panic" answer of the other
  // routes.
  EXPECT_EQ(ctx.ResponseBody(), "");
  EXPECT_EQ(log_.With("handlers: Handler panic").size(), 1u);
}

TEST_F(OmbrixRoutesTest, PromotionAndTimeZoneRoutesAreServedOneAtATime) {
  // The delay keeps each answer open for 300 ms. If the routes did not wait for one another, the
  // later requests would arrive within that time and the comparison at the end would fail.
  reply("promo", {.body = R"({"id":"1"})", .delay = std::chrono::milliseconds(300)});
  reply("block", {.body = R"({"id":"2"})", .delay = std::chrono::milliseconds(300)});
  reply("getTimezones", {.body = R"({"a":"A"})", .delay = std::chrono::milliseconds(300)});
  // Sized before the threads start, and each thread writes to its own element, so no lock is
  // needed and nothing moves in memory.
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { statuses[0] = serve("GET", "/ombrix/promo").StatusCode(); });
  // Waits until the first request has reached the provider, so the other three start while it is
  // still being answered. Their order among themselves is left open.
  ASSERT_TRUE(testing::WaitUntil([&] { return stand_->Requests().size() == 1; }));
  threads.emplace_back([&] { statuses[1] = serve("GET", "/ombrix/promo").StatusCode(); });
  threads.emplace_back([&] { statuses[2] = serve("GET", "/ombrix/promo-window").StatusCode(); });
  threads.emplace_back([&] { statuses[3] = serve("GET", "/ombrix/get-timezones").StatusCode(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200}));
  auto requests = stand_->Requests();
  auto answers = stand_->AnswerTimes();
  // The loop below pairs the two lists by index, so their lengths have to be right first.
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_EQ(answers.size(), 4u);
  // Each request reached the provider only after the previous one had been answered.
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_GE(requests[i].arrived, answers[i - 1]) << i;
}

}  // namespace
}  // namespace vpnombrix::api
