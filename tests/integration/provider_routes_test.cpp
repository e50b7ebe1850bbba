// The provider and kill switch routes of the built service in development mode, against TLS
// provider stand-ins on the development settings' four API addresses (127.0.0.1:14250..14253)
// with a test authority made at run time and trusted through deployment.json, and with fake
// "cmd.exe" (under a temporary windir) and "PowerShell" for the kill switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/ws_client.hpp"
#include "http_client.hpp"
#include "provider_stand_in.hpp"
#include "service_process.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::testing {
namespace {

namespace fs = std::filesystem;
constexpr unsigned short kPort = kServicePort;
constexpr const char* kRequestsFailed = R"({"error":"requests to API failed","status":"error"})";
constexpr const char* kAccount = "acct-1";

// The API addresses of the development settings, in their order.
enum ApiPort : unsigned short {
  kDown = 14250,
  kNonJson = 14251,
  kWrongStatus = 14252,
  kGood = 14253
};

// The development settings, a test authority for 127.0.0.1, and stand-ins on the API ports.
class ProviderSite {
 public:
  ProviderSite() { methods_.clientKey = settings_.at("client_key"); }

  // Stand-in on one of the API ports.
  std::unique_ptr<ProviderStandIn> Serve(unsigned short port, ProviderHandler handler) const {
    return std::make_unique<ProviderStandIn>(
        certs_.cert, certs_.key, settings_.at("cipher_key_hex"), settings_.at("cipher_iv_hex"),
        std::move(handler), port);
  }
  std::unique_ptr<ProviderStandIn> Replying(unsigned short port, ProviderReply reply) const {
    return Serve(port, [reply](const ProviderRequest&) { return reply; });
  }

  // Makes the service trust the test authority (a ServiceProcess prepare step).
  std::function<void(const fs::path&)> Trusting(std::function<void(const fs::path&)> more = {}) {
    return [ca = certs_.ca, more](const fs::path& root) {
      const fs::path file = root / "bin" / "deployment.json";
      nlohmann::json deployment = nlohmann::json::parse(ReadFile(file));
      deployment["provider_trust_anchor"] = ca.string();
      WriteFile(file, deployment.dump(2));
      if (more) more(root);
    };
  }

  ProviderMethods& Methods() { return methods_; }
  std::string ClientKey() const { return settings_.at("client_key"); }

 private:
  TempDir certDir_;
  TestCertificates certs_ = MakeTestCertificates(certDir_.Path());
  nlohmann::json settings_ = nlohmann::json::parse(ReadFile(VPNOMBRIX_DEVELOPMENT_SETTINGS));
  ProviderMethods methods_;
};

std::string get(const ServiceProcess& service, const std::string& target) {
  auto reply = Fetch(kPort, "GET", target, Bearer(service.Key()));
  if (!reply) return "no answer";
  return std::to_string(reply->status) + " " + reply->body;
}

std::pair<int, nlohmann::json> getJson(const ServiceProcess& service, const std::string& target) {
  auto reply = Fetch(kPort, "GET", target, Bearer(service.Key()));
  if (!reply) return {0, nullptr};
  return {reply->status, nlohmann::json::parse(reply->body, nullptr, false)};
}

// The API requests that a stand-in received (the archive download left out).
std::vector<ProviderRequest> apiRequests(const ProviderStandIn& standIn) {
  std::vector<ProviderRequest> out;
  for (auto& request : standIn.Requests()) {
    if (request.path == ProviderMethods::kApiPath) out.push_back(request);
  }
  return out;
}

class ProviderRoutesTest : public ::testing::Test {
 protected:
  ProviderSite site_;
  // 14250 has no listener: that address is down.
  std::unique_ptr<ProviderStandIn> nonJson_ =
      site_.Replying(kNonJson, {200, "<html>maintenance</html>"});
  std::unique_ptr<ProviderStandIn> wrongStatus_ =
      site_.Replying(kWrongStatus, {503, R"({"error":"overloaded"})"});
};

// Every "/ombrix" route through the service, with one address down, one answering non-JSON,
// one answering 503 and one good.
TEST_F(ProviderRoutesTest, EveryRouteIsServedByTheOneGoodAddress) {
  // The archive: Germany with TCP and UDP (its TCP server is the good stand-in's port, which
  // accepts), and the United States with two cities, one of them unreachable only.
  site_.Methods().archive = {
      {"1_tcp_Germany.ovpn", "client\nremote 127.0.0.1 14253 tcp\n"},
      {"1_tcp_Germany_udp.ovpn", "client\nremote 127.0.0.1 1194 udp\n"},
      {"1_tcp_United_States#New_York.ovpn",
       "remote 127.0.0.1 14253 tcp\nremote 127.0.0.1 14250 tcp\n"},
      {"1_tcp_United_States#Austin.ovpn", "remote 127.0.0.1 14250 tcp\n"},
  };
  auto good = site_.Serve(kGood, site_.Methods());
  ServiceProcess service({"-dev"}, {}, site_.Trusting([](const fs::path& root) {
    WriteFile(root / "programdata" / "vokey.tmp", "stored-key\n");
  }));
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();

  // First call of the shared client: its rotation puts the last address (the good one) first,
  // so the archive link is not waited for at the others (each would cost the link's whole
  // 30 s time limit).
  auto [zipStatus, zip] = getJson(service, std::string("/ombrix/zip?code=") + kAccount);
  ASSERT_EQ(zipStatus, 200) << zip.dump() << service.Log();
  ASSERT_EQ(zip["status"], "ok");
  const nlohmann::json& list = zip["data"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  const nlohmann::json& germany = list[0];
  EXPECT_EQ(germany["name"], "1_tcp_Germany.ovpn");
  EXPECT_EQ(germany["country"], "Germany");
  EXPECT_FALSE(germany.contains("city"));
  EXPECT_TRUE(germany["tcp"]);
  EXPECT_TRUE(germany["udp"]);
  EXPECT_EQ(germany["config"]["udp"], "client\nremote 127.0.0.1 1194 udp\n");
  // A single address keeps its starting value; the location's ping is the measured one.
  EXPECT_EQ(germany["tcp_remote_ips"], nlohmann::json({{"127.0.0.1:14253", 99999.0}}));
  EXPECT_EQ(germany["udp_remote_ips"], nlohmann::json({{"127.0.0.1:1194", 99999.0}}));
  EXPECT_LT(germany["pings"]["0.0.0.0"].get<double>(), 3000.0);
  EXPECT_GT(germany["last_ping_checks"]["0.0.0.0"].get<long long>(), 0);
  const nlohmann::json& states = list[1];
  EXPECT_EQ(states["country"], "United States");
  EXPECT_EQ(states["name"], "");
  ASSERT_EQ(states["cities"].size(), 2u);
  const nlohmann::json& austin = states["cities"][0];
  const nlohmann::json& newYork = states["cities"][1];
  EXPECT_EQ(austin["city"], "Austin");
  EXPECT_EQ(newYork["city"], "New York");
  EXPECT_DOUBLE_EQ(austin["pings"]["0.0.0.0"].get<double>(), 9999.999999);
  EXPECT_DOUBLE_EQ(newYork["tcp_remote_ips"]["127.0.0.1:14250"].get<double>(), 9999.999999);
  EXPECT_LT(newYork["tcp_remote_ips"]["127.0.0.1:14253"].get<double>(), 3000.0);
  // Its dead address does not hide the reachable one.
  EXPECT_DOUBLE_EQ(newYork["pings"]["0.0.0.0"].get<double>(),
                   newYork["tcp_remote_ips"]["127.0.0.1:14253"].get<double>());
  // The group keeps the best of its cities.
  EXPECT_LT(states["pings"]["0.0.0.0"].get<double>(), 3000.0);

  const std::string code = std::string("?code=") + kAccount;
  EXPECT_EQ(get(service, "/ombrix/check"), R"(200 {"status":"ok"})");
  EXPECT_EQ(get(service, "/ombrix/version" + code), R"(200 {"data":42,"status":"ok"})");
  EXPECT_EQ(get(service, "/ombrix/whois"),
            R"(200 {"data":{"green":true,"ip":"127.0.0.77","ipv6":"","iso":"DE",)"
            R"("country":"Germany","country_res":"Deutschland","country_flag":"de.png"},)"
            R"("status":"ok"})");
  // The promotion's http link is answered as https; a link already https stays.
  EXPECT_EQ(get(service, "/ombrix/promo" + code + "&times=3"),
            R"(200 {"data":{"id":7,"url":"https://127.0.0.1/promo","times":3,"random":1,)"
            R"("random_from":2,"random_to":9,"timeout":30,"afterStarts":4,"afterConnects":5,)"
            R"("afterDays":6,"onStart":1,"onConnect":0,"onClose":1},"status":"ok"})");
  EXPECT_EQ(get(service, "/ombrix/promo-window" + code + "&times=3"),
            R"(200 {"data":{"id":8,"url":"https://127.0.0.1/block","times":0,"random":0,)"
            R"("random_from":0,"random_to":0,"timeout":0,"afterStarts":0,"afterConnects":0,)"
            R"("afterDays":0,"onStart":0,"onConnect":0,"onClose":0},"status":"ok"})");
  EXPECT_EQ(get(service, "/ombrix/get-timezones"),
            R"(200 {"data":{"Asia/Tokyo":"Tokyo Standard Time",)"
            R"("Europe/Berlin":"W. Europe Standard Time"},"status":"ok"})");
  EXPECT_EQ(get(service, "/ombrix/code"), "200 {\"data\":\"stored-key\\n\",\"status\":\"ok\"}");
  EXPECT_EQ(get(service, "/ombrix/options"),
            R"(200 {"data":{"ports":["443","1194"],"protocols":["udp","tcp"]},"status":"ok"})");
  EXPECT_EQ(get(service, "/ombrix/pf_on" + code),
            R"(200 {"data":{"port":51234,"status":"on"},"status":"ok"})");
  EXPECT_EQ(get(service, "/ombrix/pf_off" + code),
            R"(200 {"data":{"status":"off"},"status":"ok"})");
  const std::string auth = Bearer(service.Key()) + "Content-Type: application/json\r\n";
  auto emptyList = Fetch(kPort, "POST", "/ombrix/pinger", auth, "[]");
  ASSERT_TRUE(emptyList);
  EXPECT_EQ(std::to_string(emptyList->status) + " " + emptyList->body,
            R"(200 {"data":[],"status":"ok"})");
  auto notAList = Fetch(kPort, "POST", "/ombrix/pinger", auth, R"({"name":"x"})");
  ASSERT_TRUE(notAList);
  EXPECT_EQ(std::to_string(notAList->status) + " " + notAList->body,
            R"(400 {"error":"Pinger JSON decode error","status":"error"})");

  // The good stand-in decrypted every parameter: the client key, the version, each method once
  // with its own values, and the archive was fetched from the link it gave.
  std::multiset<std::string> methods;
  for (const auto& request : apiRequests(*good)) {
    for (const auto& [name, value] : request.params) {
      EXPECT_NE(value, "<undecryptable>") << name << " in " << request.rawQuery;
    }
    EXPECT_EQ(request.params.at("key"), site_.ClientKey());
    EXPECT_EQ(request.params.at("version"), "3.3.6");
    const std::string method = request.params.at("method");
    methods.insert(method);
    if (method == "zip" || method == "get" || method == "promo" || method == "block" ||
        method == "pf_on" || method == "pf_off") {
      EXPECT_EQ(request.params.at("code"), kAccount) << method;
    }
    if (method == "promo" || method == "block") {
      EXPECT_EQ(request.params.at("times"), "3");
    }
    if (method == "get") {
      EXPECT_EQ(request.params.at("type"), "version");
    }
  }
  // "whois" at least for the archive's location lookup and "/ombrix/whois" (the service may
  // look up the location on its own too).
  EXPECT_GE(methods.count("whois"), 2u);
  methods.erase("whois");
  EXPECT_EQ(methods, (std::multiset<std::string>{"zip", "get", "promo", "block", "getTimezones",
                                                 "server-options", "pf_on", "pf_off"}));
  auto downloads = good->Requests();
  EXPECT_EQ(std::count_if(
                downloads.begin(), downloads.end(),
                [](const ProviderRequest& r) { return r.path == ProviderMethods::kArchivePath; }),
            1);

  // The failing addresses were tried on the way and logged as such.
  EXPECT_FALSE(apiRequests(*nonJson_).empty());
  EXPECT_FALSE(apiRequests(*wrongStatus_).empty());
  EXPECT_TRUE(service.LogHas("OmbrixAPI: Do request error (1) | ip=\"127.0.0.1:14250\""));
  EXPECT_TRUE(
      service.LogHas("OmbrixAPI: Do request non-JSON response | ip=\"127.0.0.1:14251\" | "
                     "result=\"<html>maintenance</html>\""));
  EXPECT_TRUE(service.LogHas("OmbrixAPI: Do request wrong status code | code=503"));
  EXPECT_FALSE(service.LogHas("Panic"));
}

// No address gives a usable answer: each route's own failure answer.
TEST_F(ProviderRoutesTest, ProviderFailingEverywhereGivesEachRoutesFailureAnswer) {
  // The fourth address answers, but with a body cut short.
  auto cut = site_.Replying(kGood, {200, R"({"version":"1"})", {}, true});
  ServiceProcess service({"-dev"}, {}, site_.Trusting());
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();

  const std::string code = std::string("?code=") + kAccount;
  for (const std::string& target :
       {"/ombrix/version" + code, std::string("/ombrix/whois"), "/ombrix/promo" + code,
        "/ombrix/promo-window" + code, std::string("/ombrix/get-timezones"), "/ombrix/pf_on" + code,
        "/ombrix/pf_off" + code}) {
    EXPECT_EQ(get(service, target), std::string("500 ") + kRequestsFailed) << target;
  }
  EXPECT_EQ(get(service, "/ombrix/options"), R"(200 {"data":{},"status":"ok"})");
  EXPECT_EQ(get(service, "/ombrix/code"), R"(200 {"data":"","status":"ok"})");
  EXPECT_EQ(get(service, "/ombrix/check"), R"(200 {"status":"ok"})");
  EXPECT_TRUE(service.LogHas("OmbrixAPI: Do request error (3)"));

  // Every address down: the archive link cannot be had from any.
  cut.reset();
  nonJson_.reset();
  wrongStatus_.reset();
  EXPECT_EQ(get(service, "/ombrix/zip" + code),
            R"(500 {"error":"all attempts failed","status":"error"})");
  EXPECT_EQ(get(service, "/ombrix/whois"), std::string("500 ") + kRequestsFailed);
  EXPECT_FALSE(service.LogHas("Panic"));
}

// The event stream of the built service with a WebSocket client: every connection is greeted
// with the state (on every open stream) and gets its own location; the wake-up handshake
// completes when a client answers "awake".
TEST(EventStreamTest, EachConnectionIsGreetedWithItsLocationAndTheWakeupHandshakeCompletes) {
  ProviderSite site;
  auto good = site.Serve(kGood, site.Methods());
  ServiceProcess service({"-dev"}, {}, site.Trusting());
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  // The profile watcher's own first announcement is out, so that the "state" messages below are
  // the greetings.
  ASSERT_TRUE(service.WaitLog("Got whois information: 127.0.0.77 Germany")) << service.Log();
  const std::string target = "/events?key=" + service.Key();
  ClientLoop loop;

  auto expectGreetingAndLocation = [](WsClient& client, const char* who) {
    auto state = client.NextOfType("state");
    ASSERT_TRUE(state) << who;
    EXPECT_EQ((*state)["data"], "disconnected") << who;
    EXPECT_FALSE(state->contains("location")) << who;
    auto location = client.NextOfType("location");
    ASSERT_TRUE(location) << who;
    EXPECT_EQ((*location)["id"], "") << who;
    EXPECT_EQ((*location)["data"]["ip"], "127.0.0.77") << who;
    EXPECT_FALSE(location->contains("location")) << who;
  };
  WsClient first(loop, kPort, target);
  expectGreetingAndLocation(first, "first, its own greeting");
  WsClient second(loop, kPort, target);
  expectGreetingAndLocation(second, "second, its own greeting");
  expectGreetingAndLocation(first, "first, the second's greeting");
  EXPECT_EQ(service.Log().find("New connection | state=\"disconnected\""),
            service.Log().find("New connection"));

  auto wakeup = std::async(std::launch::async, [&] {
    return Fetch(kPort, "POST", "/wakeup", Bearer(service.Key()));
  });
  ASSERT_TRUE(first.NextOfType("wakeup"));
  ASSERT_TRUE(first.Send("awake"));
  auto answer = wakeup.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // A plain GET is no upgrade: refused, and logged.
  auto plain = Fetch(kPort, "GET", target, "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_TRUE(service.WaitLog("handlers: Handler error"));
  EXPECT_FALSE(service.LogHas("Panic"));
}

// The kill switch routes with fake tools: the service finds "cmd.exe" under the test's windir
// and "PowerShell" on PATH (its children inherit its environment).
class KillswitchRoutesTest : public ::testing::Test {
 protected:
  KillswitchRoutesTest() {
    tools_.Install("cmd.exe", windir_.Path() / "System32");
    tools_.Install("PowerShell");
  }

  std::vector<std::pair<std::string, std::string>> Environment() const {
    return {{"windir", windir_.Path().string()}, {"PROGRAMFILES(X86)", ""}};
  }

  // The "cmd.exe" command texts after "/c" since the last call of this function.
  std::vector<std::string> NewSteps() {
    std::vector<std::string> steps;
    auto calls = tools_.Calls();
    for (std::size_t i = seen_; i < calls.size(); ++i) {
      if (calls[i].name != "cmd.exe") continue;
      steps.push_back(calls[i].args.size() == 2 && calls[i].args[0] == "/c"
                          ? calls[i].args[1]
                          : "unexpected: " + calls[i].Line());
    }
    seen_ = calls.size();
    return steps;
  }

  static std::vector<std::string> StartSteps(const fs::path& root) {
    const fs::path bin = fs::canonical(root / "bin");
    const std::string service = (bin / "vpnombrix-service.exe").string();
    const std::string openvpn = (bin / "openvpn" / "openvpn.exe").string();
    const std::string rule = "netsh advfirewall firewall add rule name=";
    return {
        "netsh advfirewall export \"" + (root / "machine" / "fwr.bcp").string() + "\"",
        "netsh advfirewall firewall set rule all new enable=no",
        rule + "\"VPNOmbrixKSService\" program=\"" + service +
            "\" dir=out profile=any enable=yes action=allow",
        rule + "\"VPNOmbrixKSOpenVPN\" program=\"" + openvpn +
            "\" dir=in profile=any enable=yes action=allow",
        rule + "\"VPNOmbrixKSOpenVPN\" program=\"" + openvpn +
            "\" dir=out profile=any enable=yes action=allow",
        rule +
            "\"VPNOmbrixKSGateway10\" remoteip=10.0.0.0/8 dir=out profile=any enable=yes "
            "action=allow",
        rule +
            "\"VPNOmbrixKSGateway172\" remoteip=172.16.0.0/12 dir=out profile=any "
            "enable=yes action=allow",
        rule +
            "\"VPNOmbrixKSGateway192\" remoteip=192.168.0.0/16 dir=out profile=any "
            "enable=yes action=allow",
        "netsh advfirewall firewall set rule group=\"Core Networking\" new enable=yes",
        "netsh advfirewall firewall set rule group=\"Основы сетей\" new enable=yes",
        kBlock,
    };
  }

  static constexpr const char* kBlock =
      "netsh advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound";
  static constexpr const char* kUnblock =
      "netsh advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
  static constexpr const char* kOk = R"(200 {"status":"ok"})";

  ProviderSite site_;
  TempDir windir_;
  FakeTools tools_;
  std::size_t seen_ = 0;
};

TEST_F(KillswitchRoutesTest, StartOnlyOnLowerCaseYesThenToggleAndEnd) {
  auto good = site_.Serve(kGood, site_.Methods());
  ServiceProcess service({"-dev"}, Environment(), site_.Trusting());
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  // The profile watcher's first announcement is made: from here on it touches the firewall only
  // when the connection state changes.
  ASSERT_TRUE(service.WaitLog("Got whois information: ")) << service.Log();
  NewSteps();  // whatever ran at start-up

  // "YES" is no start: not started, the toggle does nothing.
  EXPECT_EQ(get(service, "/killswitch/enable?start=YES"), kOk);
  EXPECT_EQ(NewSteps(), std::vector<std::string>{});
  // "yes" starts: backup, rules, block.
  EXPECT_EQ(get(service, "/killswitch/enable?start=yes"), kOk);
  EXPECT_EQ(NewSteps(), StartSteps(service.Root()));
  // Started, "YES" only blocks again; a plain disable only unblocks.
  EXPECT_EQ(get(service, "/killswitch/enable?start=YES"), kOk);
  EXPECT_EQ(NewSteps(), std::vector<std::string>{kBlock});
  EXPECT_EQ(get(service, "/killswitch/disable"), kOk);
  EXPECT_EQ(NewSteps(), std::vector<std::string>{kUnblock});
  // The end resets (no backup was written by the fake netsh) and unblocks.
  EXPECT_EQ(get(service, "/killswitch/disable?end=yes"), kOk);
  EXPECT_EQ(NewSteps(), (std::vector<std::string>{"netsh advfirewall reset", kUnblock}));
  EXPECT_TRUE(service.LogHas("Killswith: firewall rules file not found"));
  // Ended, a toggle does nothing again; the status still reports enabled.
  EXPECT_EQ(get(service, "/killswitch/enable"), kOk);
  EXPECT_EQ(NewSteps(), std::vector<std::string>{});
  EXPECT_EQ(get(service, "/killswitch/status"), R"(200 {"status":"ok","data":{"enabled":true}})");
  EXPECT_EQ(get(service, "/killswitch/config"), R"(200 {"status":"ok","data":""})");

  // Every enable asked the provider for its servers.
  auto requests = apiRequests(*good);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const ProviderRequest& r) {
                            return r.params.count("method") && r.params.at("method") == "allowedIp";
                          }),
            4);
}

TEST_F(KillswitchRoutesTest, ProviderFailureIsAnErrorAnswerAndTouchesNoFirewall) {
  // Two addresses down, one answering 503 and one 500 with an empty body.
  auto wrong = site_.Replying(kWrongStatus, {503, "10.8.0.1"});
  auto empty = site_.Replying(kGood, {500, ""});
  ServiceProcess service({"-dev"}, Environment(), site_.Trusting());
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  NewSteps();

  EXPECT_EQ(get(service, "/killswitch/enable?start=yes"),
            R"(500 {"status":"error","error":"requests to API failed"})");
  EXPECT_EQ(NewSteps(), std::vector<std::string>{});
  // Not started: the toggles that follow do nothing either.
  EXPECT_EQ(get(service, "/killswitch/disable"), kOk);
  EXPECT_EQ(NewSteps(), std::vector<std::string>{});
  EXPECT_EQ(get(service, "/killswitch/status"), R"(200 {"status":"ok","data":{"enabled":true}})");
  EXPECT_TRUE(service.LogHas("OmbrixAPI: DoRaw request wrong status code"));
}

// The profile watcher follows the connection with the kill switch that the client started: the
// fake OpenVPN connects, which unblocks, and ends two seconds later, which blocks again.
TEST_F(KillswitchRoutesTest, TheWatcherUnblocksWhileConnectedAndBlocksWhenTheConnectionDrops) {
  auto good = site_.Serve(kGood, site_.Methods());
  tools_.Script("openvpn.exe", {{"lines",
                                 {{{"after_ms", 200}, {"stdout", "Initialization Sequence Completed\n"}},
                                  {{"after_ms", 2000}, {"stdout", "SIGTERM[soft,exit-with-notification]\n"}}}},
                                {"exit", 0}});
  ServiceProcess service({"-dev"}, Environment(), site_.Trusting([&](const fs::path& root) {
    tools_.Install("openvpn.exe", root / "bin" / "tools" / "win" / "openvpn");
  }));
  ASSERT_TRUE(service.WaitListening()) << service.Stderr();
  // The firewall policy changes only: the connection's other steps run "cmd.exe" too.
  auto policySteps = [&] {
    std::vector<std::string> out;
    for (auto& step : NewSteps()) {
      if (step == kBlock || step == kUnblock) out.push_back(step);
    }
    return out;
  };
  // The first announcement ("disconnected") came before the kill switch was started.
  ASSERT_TRUE(service.WaitLog("Got whois information: 127.0.0.77 Germany")) << service.Log();
  EXPECT_EQ(get(service, "/killswitch/enable?start=yes"), kOk);
  EXPECT_EQ(policySteps(), std::vector<std::string>{kBlock});

  const nlohmann::json profile{{"id", "follow"},
                               {"data_udp", "client\nproto udp\nremote 127.0.0.1 1194\n"},
                               {"reconnect", false},
                               {"timeout", true},
                               {"settings", {{"protocol", "udp"}}}};
  auto started = Fetch(kPort, "POST", "/vpn/start",
                       Bearer(service.Key()) + "Content-Type: application/json\r\n", profile.dump());
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << service.Log();

  std::vector<std::string> steps;
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& step : policySteps()) steps.push_back(step);
    return steps.size() >= 2;
  })) << service.Log();
  EXPECT_EQ(steps, (std::vector<std::string>{kUnblock, kBlock})) << service.Log();
  // The block comes just before the announcement's own line.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string log = service.Log();
    auto connected = log.find("State changed | state=\"connected\"");
    return connected != std::string::npos &&
           log.find("State changed | state=\"disconnected\"", connected) != std::string::npos;
  })) << service.Log();
  EXPECT_FALSE(service.LogHas("Panic"));
}

}  // namespace
}  // namespace vpnombrix::testing
