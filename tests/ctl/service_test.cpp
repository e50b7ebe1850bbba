// vpnombrixctl as built, installed beside the built service in a temporary root (as
// ServiceProcess lays it out) and run as a program of its own against the service in
// development mode: each command's output in words and with --json, its exit status, and what
// it says when the service is not there. The service has fake OpenVPN and Tor in its tools
// folder, a fake "cmd.exe" under a test windir and "PowerShell" on PATH for the kill switch,
// and trusts the provider stand-ins on the development settings' API addresses.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"
#include "platform/file.hpp"
#include "provider_stand_in.hpp"
#include "service_process.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::testing {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using nlohmann::json;

// The development settings' API addresses: the good stand-in listens on the last one.
constexpr unsigned short kWrongStatus = 14252;
constexpr unsigned short kGood = 14253;
constexpr const char* kNotRunning =
    "the service is not running (nothing answers on 127.0.0.1:14245";

// The client beside the service: bin/vpnombrixctl of a root laid out as ServiceProcess does.
void InstallClient(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::copy_file(VPNOMBRIX_CTL_PROGRAM, root / "bin" / "vpnombrixctl",
                fs::copy_options::overwrite_existing);
}

// One run of the client, with its output collected as it comes.
class Ctl {
 public:
  Ctl(const fs::path& root, const std::vector<std::string>& args, const Env& env = {}) {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    scoped.push_back(std::make_unique<ScopedEnv>("ProgramData", (root / "programdata").string()));
    scoped.push_back(
        std::make_unique<ScopedEnv>("VPNOMBRIX_MACHINE_DIR", (root / "machine").string()));
    for (const auto& [name, value] : env)
      scoped.push_back(std::make_unique<ScopedEnv>(name, value));
    process_.emplace(root / "bin" / "vpnombrixctl", args, "the client");
  }

  std::string Out() const { return process_->Out(); }
  std::string Err() const { return process_->Err(); }
  bool WaitOut(const std::string& text) const {
    return WaitUntil([&] { return Out().find(text) != std::string::npos; });
  }
  // Ctrl+C.
  void Interrupt() { process_->Signal(SIGINT); }
  // The exit status, once the client has ended and all its output is in.
  int Wait() {
    const int status = process_->Wait();
    process_->JoinReaders();
    return status;
  }

 private:
  std::optional<CollectedProcess> process_;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

Result RunCtl(const fs::path& root, const std::vector<std::string>& args, const Env& env = {}) {
  Ctl ctl(root, args, env);
  const int status = ctl.Wait();
  return {status, ctl.Out(), ctl.Err()};
}

std::string oneLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The service of a case: the client beside it, the fake tools, the provider's test authority.
class CtlServiceTest : public ::testing::Test {
 protected:
  CtlServiceTest() {
    tools_.Install("cmd.exe", windir_.Path() / "System32");
    tools_.Install("PowerShell");
    // A Tor that reports progress, then runs until it is stopped.
    tools_.Script("tor.exe", {{"lines", {{{"stdout", "Bootstrapped 5%\n"}}}}, {"hang", true}});
    // An OpenVPN that connects, then runs until it is stopped.
    tools_.Script(
        "openvpn.exe",
        {{"lines", {{{"after_ms", 100}, {"stdout", "Initialization Sequence Completed\n"}}}},
         {"hang", true}});
  }

  // Starts the service in development mode with env added to its environment.
  void StartService(const Env& env = {}) {
    Env all = {{"windir", windir_.Path().string()}, {"PROGRAMFILES(X86)", ""}};
    all.insert(all.end(), env.begin(), env.end());
    service_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"-dev"}, all, [this](const fs::path& root) {
          InstallClient(root);
          tools_.Install("openvpn.exe", root / "bin" / "tools" / "win" / "openvpn");
          tools_.Install("tor.exe", root / "bin" / "tools" / "win" / "tor");
          const fs::path file = root / "bin" / "deployment.json";
          json deployment = json::parse(ReadFile(file));
          deployment["provider_trust_anchor"] = certs_.ca.string();
          WriteFile(file, deployment.dump(2));
        });
    ASSERT_TRUE(service_->WaitListening()) << service_->Stderr();
  }

  // The client in development mode, as the service runs.
  Result Run(std::vector<std::string> args, const Env& env = {}) {
    args.insert(args.begin(), "--dev");
    return RunCtl(service_->Root(), args, env);
  }
  std::unique_ptr<Ctl> Start(std::vector<std::string> args, const Env& env = {}) {
    args.insert(args.begin(), "--dev");
    return std::make_unique<Ctl>(service_->Root(), args, env);
  }

  std::unique_ptr<ProviderStandIn> Serve(unsigned short port, ProviderHandler handler) const {
    return std::make_unique<ProviderStandIn>(
        certs_.cert, certs_.key, settings_.at("cipher_key_hex"), settings_.at("cipher_iv_hex"),
        std::move(handler), port);
  }
  ProviderMethods Methods() const {
    ProviderMethods methods;
    methods.clientKey = settings_.at("client_key");
    return methods;
  }

  // The "cmd.exe" command texts (after "/c") so far.
  std::vector<std::string> FirewallSteps() const {
    std::vector<std::string> steps;
    for (const auto& call : tools_.Calls()) {
      if (call.name == "cmd.exe" && call.args.size() == 2) steps.push_back(call.args[1]);
    }
    return steps;
  }

  FakeTools tools_;
  TempDir windir_;
  TempDir certDir_;
  TestCertificates certs_ = MakeTestCertificates(certDir_.Path());
  json settings_ = json::parse(ReadFile(VPNOMBRIX_DEVELOPMENT_SETTINGS));
  std::unique_ptr<ServiceProcess> service_;
};

// Without the service every command that needs it ends with status 3 and says so in one line,
// whether or not an access key is left from an earlier run; the log and the report need no
// service.
TEST(CtlNotRunningTest, EveryCommandSaysTheServiceIsNotRunning) {
  for (const bool keyLeft : {true, false}) {
    SCOPED_TRACE(keyLeft ? "with a key left" : "without a key");
    TempDir root;
    InstallClient(root.Path());
    if (keyLeft) WriteFile(root / "dev" / "auth", std::string(64, 'k'));
    WriteFile(root / "udp.ovpn", "client\nremote 127.0.0.1 1194\n");
    const std::vector<std::vector<std::string>> commands = {
        {"status"},     {"connect", "--id", "x", "--udp-config", (root / "udp.ovpn").string()},
        {"disconnect"}, {"killswitch", "on"},
        {"servers"},    {"tor", "start"},
        {"events"},
    };
    for (auto args : commands) {
      SCOPED_TRACE(args.front());
      const std::string word = args.front();
      args.insert(args.begin(), "--dev");
      const Result r = RunCtl(root.Path(), args);
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("vpnombrixctl: " + word + ": " + kNotRunning)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    const Result log = RunCtl(root.Path(), {"--dev", "log"});
    EXPECT_EQ(log.status, 1);
    EXPECT_TRUE(log.err.starts_with("vpnombrixctl: log: cannot read the service log ")) << log.err;
    const Result report = RunCtl(root.Path(), {"--dev", "report"});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_NE(report.out.find("Service:     127.0.0.1:14245: " + std::string(kNotRunning)),
              std::string::npos)
        << report.out;
  }
}

TEST_F(CtlServiceTest, StatusInWordsAndAsJsonAndTheRefusals) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const Result words = Run({"status"});
  ASSERT_EQ(words.status, 0) << words.err;
  EXPECT_EQ(words.err, "");
  EXPECT_NE(words.out.find("Service:     running, version 3.3.6\n"
                           "Connection:  disconnected\n"
                           "Profiles:\n"
                           "  none\n"
                           "Kill switch: available (the service keeps no on/off state)\n"
                           "Tor:         not running (nothing answers on its SOCKS port "
                           "127.0.0.1:9050)"),
            std::string::npos)
      << words.out;

  const Result asJson = Run({"status", "--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  const json status = json::parse(asJson.out);
  EXPECT_EQ(status["version"], "3.3.6");
  EXPECT_EQ(status["profiles"], json::object());
  EXPECT_EQ(status["connected"], json({{"status", false}}));
  EXPECT_EQ(status["killswitch"], json({{"status", "ok"}, {"data", {{"enabled", true}}}}));
  EXPECT_EQ(status["tor"]["socks"], "127.0.0.1:9050");
  EXPECT_EQ(status["tor"]["socks_answers"], false);

  // A key of another installation: refused by the service (1).
  WriteFile(service_->Root() / "other-key", std::string(64, 'x'));
  const Result refused = Run({"status", "--key-file", (service_->Root() / "other-key").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(oneLine(refused.err),
            "vpnombrixctl: status: the service refused the access key (a key "
            "of another installation? --key-file, --dev)");
  // A command line that makes no sense (2), and the help (0).
  const Result usage = Run({"killswitch", "sideways"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err,
            "vpnombrixctl: unknown killswitch action \"sideways\" (one of on, off, end, status)\n"
            "Try \"vpnombrixctl killswitch --help\".\n");
  const Result help = Run({"status", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: vpnombrixctl status")) << help.out;
}

TEST_F(CtlServiceTest, ConnectFromOptionsAndFromAFileThenDisconnect) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const fs::path root = service_->Root();
  WriteFile(root / "udp.ovpn", "client\nproto udp\nremote 127.0.0.1 1194\n");
  WriteFile(root / "password", "secret-pass\n");

  const Result connect =
      Run({"connect", "--id", "my-vpn", "--udp-config", (root / "udp.ovpn").string(), "--username",
           "me", "--password-file", (root / "password").string(), "--protocol", "udp"});
  ASSERT_EQ(connect.status, 0) << connect.err << service_->Log();
  EXPECT_EQ(
      connect.out,
      "Connecting \"my-vpn\": OpenVPN runs; \"vpnombrixctl events\" follows the connection.\n");
  // The service registered it under its letters and digits; the fake OpenVPN connects.
  ASSERT_TRUE(WaitUntil([&] {
    return Run({"status"}).out.find("  myvpn  connected  udp") != std::string::npos;
  })) << Run({"status"}).out;
  EXPECT_NE(Run({"status"}).out.find("Connection:  connected\n"), std::string::npos);
  // OpenVPN was handed the credentials from the password file.
  const std::string auth = ReadFile(root / "dev" / "tmp" / "myvpn-udp.auth");
  EXPECT_EQ(auth, "me\nsecret-pass\n");

  // The identifier as sent is not the registered one: the service's refusal, and with --json
  // its answer.
  const Result unknown = Run({"disconnect", "my-vpn", "--json"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "{\"error\":\"Profile not found\",\"status\":\"error\"}\n");
  EXPECT_EQ(unknown.err,
            "vpnombrixctl: disconnect: no profile \"my-vpn\" runs (\"vpnombrixctl "
            "status\" lists them)\n");
  const Result stopped = Run({"disconnect", "myvpn"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Disconnecting \"myvpn\".\n");
  ASSERT_TRUE(WaitUntil(
      [&] { return Run({"status"}).out.find("Profiles:\n  none\n") != std::string::npos; }));

  // A profile file with the service's own fields; an option on top of it.
  WriteFile(root / "profile.json", json{{"id", "filed"},
                                        {"data_udp", "client\nproto udp\nremote 127.0.0.1 1194\n"},
                                        {"settings", {{"protocol", "tcp"}}}}
                                       .dump());
  const Result fromFile =
      Run({"--json", "connect", (root / "profile.json").string(), "--protocol", "udp"});
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out, "{\"status\":\"ok\"}\n");
  ASSERT_TRUE(WaitUntil(
      [&] { return Run({"status"}).out.find("  filed  connected  udp") != std::string::npos; }));
  const Result all = Run({"disconnect", "--json"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "null\n");
  EXPECT_EQ(Run({"disconnect"}).out, "Disconnecting every profile.\n");

  // What the client cannot send: refused before any request (2).
  const Result missing =
      Run({"connect", "--id", "x", "--udp-config", (root / "nope.ovpn").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(oneLine(missing.err)
                  .starts_with("vpnombrixctl: connect: cannot read the UDP "
                               "configuration " +
                               (root / "nope.ovpn").string()))
      << missing.err;
  WriteFile(root / "empty.json", "{\"id\":\"e\"}");
  const Result noConfig = Run({"connect", (root / "empty.json").string()});
  EXPECT_EQ(noConfig.status, 2);
  EXPECT_NE(noConfig.err.find("the profile has no OpenVPN configuration"), std::string::npos);
  // A DNS server that is no address: the service refuses it (1) and says why.
  const Result badDns = Run({"connect", "--id", "x", "--udp-config", (root / "udp.ovpn").string(),
                             "--dns", "--script-security"});
  EXPECT_EQ(badDns.status, 1);
  EXPECT_EQ(oneLine(badDns.err),
            "vpnombrixctl: connect: the service did not start the connection: handlers: Invalid "
            "profile: \"dns\" is not an IPv4 or IPv6 address (HTTP 400)");
  EXPECT_FALSE(service_->LogHas("Panic"));
}

TEST_F(CtlServiceTest, KillswitchOnOffEndStatusAndAProviderFailure) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  const auto before = FirewallSteps();
  // No provider address answers: the service refuses to start the kill switch.
  const Result failed = Run({"killswitch", "on", "--json"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "{\"status\":\"error\",\"error\":\"requests to API failed\"}\n");
  EXPECT_EQ(failed.err,
            "vpnombrixctl: killswitch: the service failed: requests to API failed (HTTP 500)\n");
  EXPECT_EQ(FirewallSteps(), before);

  auto good = Serve(kGood, Methods());
  const std::string block =
      "netsh advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound";
  const std::string unblock =
      "netsh advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
  const Result on = Run({"killswitch", "on"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Kill switch on.\n");
  ASSERT_FALSE(FirewallSteps().empty());
  EXPECT_EQ(FirewallSteps().back(), block);
  const Result off = Run({"killswitch", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Kill switch off (still set up; \"killswitch end\" ends it).\n");
  EXPECT_EQ(FirewallSteps().back(), unblock);
  const Result end = Run({"killswitch", "end", "--json"});
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "{\"status\":\"ok\"}\n");
  auto steps = FirewallSteps();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[steps.size() - 2], "netsh advfirewall reset");
  const Result status = Run({"killswitch", "status"});
  EXPECT_EQ(status.out, "Kill switch: available (the service keeps no on/off state)\n");
  EXPECT_EQ(Run({"killswitch", "status", "--json"}).out,
            "{\"status\":\"ok\",\"data\":{\"enabled\":true}}\n");
}

TEST_F(CtlServiceTest, ServersFastestFirstWithAProgressLineAndMeasuredAgain) {
  ProviderMethods methods = Methods();
  // Germany answers (the good stand-in's own port), Austria has UDP only (never measured), the
  // two cities of the United States do not answer (no listener on the first API address).
  methods.archive = {
      {"1_tcp_Germany.ovpn", "client\nremote 127.0.0.1 14253 tcp\n"},
      {"1_tcp_Austria_udp.ovpn", "client\nremote 127.0.0.1 1194 udp\n"},
      {"1_tcp_United_States#Boston.ovpn", "remote 127.0.0.1 14250 tcp\n"},
      {"1_tcp_United_States#Austin.ovpn", "remote 127.0.0.1 14250 tcp\n"},
  };
  auto good = Serve(kGood, methods);
  ASSERT_NO_FATAL_FAILURE(StartService());

  const Result words = Run({"servers", "--code", "acct-1"});
  ASSERT_EQ(words.status, 0) << words.err << service_->Log();
  // Not a terminal: the progress line is written once.
  EXPECT_EQ(words.err,
            "servers: the service fetches the provider's list and measures each server\n");
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = words.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(words.out.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 6u) << words.out;
  EXPECT_TRUE(lines[0].starts_with("REACH         LOCATION")) << lines[0];
  EXPECT_NE(lines[1].find(" ms "), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" Germany" + std::string(17, ' ') + "tcp")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("not measured  Austria")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("unreachable   United States / Austin")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("unreachable   United States / Boston")) << lines[4];
  EXPECT_EQ(lines[5], "4 locations, 1 reachable");
  // The account code reached the provider.
  bool sawCode = false;
  for (const auto& request : good->Requests()) {
    if (request.params.count("method") && request.params.at("method") == "zip") {
      sawCode = request.params.at("code") == "acct-1";
    }
  }
  EXPECT_TRUE(sawCode);

  // --json: the service's answer as it came; saved, it is measured again through the pinger.
  const Result asJson = Run({"servers", "--json", "--code", "acct-1"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  const json answer = json::parse(asJson.out);
  EXPECT_EQ(answer["status"], "ok");
  ASSERT_EQ(answer["data"].size(), 3u);
  WriteFile(service_->Root() / "servers.json", asJson.out);
  const Result again = Run({"servers", "--ping", (service_->Root() / "servers.json").string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "servers: the service measures 3 server addresses\n");
  EXPECT_EQ(again.out.substr(again.out.find("not measured")),
            lines[2] + "\n" + lines[3] + "\n" + lines[4] + "\n" + lines[5] + "\n");
  EXPECT_NE(again.out.find("Germany"), std::string::npos);
  EXPECT_EQ(Run({"servers", "--ping", (service_->Root() / "nothing.json").string()}).status, 2);
}

TEST_F(CtlServiceTest, TorStartStatusStop) {
  // Tor's SOCKS port played by an idle listener, where the development run is told to look.
  IdleListener socks(16);
  const Env env = {{"VPNOMBRIX_TEST_TOR_SOCKS", socks.Address()}};
  ASSERT_NO_FATAL_FAILURE(StartService(env));
  const Result start = Run({"tor", "start"}, env);
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "Tor is starting; \"vpnombrixctl events\" follows it.\n");
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& call : tools_.Calls()) {
      if (call.name == "tor.exe") return true;
    }
    return false;
  }));
  ASSERT_TRUE(service_->WaitLog("tor: Connecting"));
  const Result running = Run({"tor", "status"}, env);
  EXPECT_EQ(running.status, 0);
  EXPECT_TRUE(running.out.starts_with("Tor: running (its SOCKS port " + socks.Address() +
                                      " answers); last in the log: \"tor: Connecting\" at "))
      << running.out;
  const json asJson = json::parse(Run({"tor", "status", "--json"}, env).out);
  EXPECT_EQ(asJson["socks"], socks.Address());
  EXPECT_EQ(asJson["socks_answers"], true);
  EXPECT_EQ(asJson["last_step"], "tor: Connecting");

  const Result stop = Run({"tor", "stop", "--json"}, env);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "\"\"\n");
  ASSERT_TRUE(service_->WaitLog("tor: Disconnected"));
  // Without the service's own setting the client looks at Tor's usual port, where nothing is.
  const Result stopped = Run({"tor", "status"});
  EXPECT_TRUE(
      stopped.out.starts_with("Tor: not running (nothing answers on its SOCKS port "
                              "127.0.0.1:9050); last in the log: \"tor: Disconnected\""))
      << stopped.out;
}

TEST_F(CtlServiceTest, EventsLineByLineUntilCtrlCOrTheServiceEnds) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto words = Start({"events"});
  auto asJson = Start({"events", "--json"});
  // Each stream is greeted with the state (every open stream sees every greeting).
  ASSERT_TRUE(words->WaitOut(" state disconnected\n")) << words->Err();
  ASSERT_TRUE(asJson->WaitOut("\"type\":\"state\"")) << asJson->Err();

  // Tor's output and a wake-up reach both.
  ASSERT_EQ(Run({"tor", "start"}).status, 0);
  EXPECT_TRUE(words->WaitOut(" output tor: Bootstrapped 5%\n")) << words->Out();
  auto wakeup = Fetch(kServicePort, "POST", "/wakeup", Bearer(service_->Key()));
  ASSERT_TRUE(wakeup);
  EXPECT_TRUE(words->WaitOut(" wakeup\n")) << words->Out();
  EXPECT_TRUE(asJson->WaitOut("\"type\":\"wakeup\"")) << asJson->Out();

  // Ctrl+C ends the words' stream quietly.
  words->Interrupt();
  EXPECT_EQ(words->Wait(), 0) << words->Err();
  EXPECT_EQ(words->Err(), "");
  // Every line a time and an event.
  const std::string out = words->Out();
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = out.substr(start, end - start);
    EXPECT_EQ(line.size() > 9 ? line[2] : '?', ':') << line;
    EXPECT_EQ(line.size() > 9 ? line[8] : '?', ' ') << line;
  }
  // With --json every line is the service's message as it came.
  const std::string messages = asJson->Out();
  for (std::size_t start = 0, end; (end = messages.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const json message = json::parse(messages.substr(start, end - start));
    EXPECT_TRUE(message.contains("type") && message.contains("id")) << message.dump();
  }

  // The service goes away: the stream that was still open ends with status 3.
  service_->Signal(SIGTERM);
  EXPECT_EQ(asJson->Wait(), 3);
  EXPECT_EQ(oneLine(asJson->Err()).rfind("vpnombrixctl: events: ", 0), 0u) << asJson->Err();
}

TEST_F(CtlServiceTest, LogLastLinesAndFollowed) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_TRUE(service_->WaitLog("main: Service starting"));
  const Result last = Run({"log", "-n", "3"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(std::count(last.out.begin(), last.out.end(), '\n'), 3) << last.out;
  EXPECT_NE(service_->Log().find(last.out), std::string::npos) << last.out;
  EXPECT_TRUE(last.out.starts_with("[")) << last.out;

  const json asJson = json::parse(Run({"log", "--json", "--lines=2"}).out);
  EXPECT_EQ(asJson["lines"].size(), 2u);
  EXPECT_EQ(fs::canonical(asJson["path"].get<std::string>()),
            fs::canonical(service_->Root() / "dev" / "log" / "vpnombrix.log"));

  // Followed: a request's line appears as the service writes it, until Ctrl+C.
  auto follow = Start({"log", "-f", "-n", "1"});
  ASSERT_TRUE(WaitUntil([&] { return !follow->Out().empty(); }));
  auto ping = Fetch(kServicePort, "GET", "/ping", Bearer(service_->Key()));
  ASSERT_TRUE(ping);
  EXPECT_TRUE(follow->WaitOut("> Handler: /ping\n")) << follow->Out();
  follow->Interrupt();
  EXPECT_EQ(follow->Wait(), 0) << follow->Err();
}

TEST_F(CtlServiceTest, ReportCarriesNoSecret) {
  // A provider address that answers 503: the service logs the whole request URL, with the
  // encrypted parameter values, when the kill switch asks it for its servers.
  auto wrong = Serve(kWrongStatus, [](const ProviderRequest&) {
    return ProviderReply{503, "overloaded"};
  });
  ASSERT_NO_FATAL_FAILURE(StartService());
  const fs::path root = service_->Root();
  const std::string apiKey = "stored-api-key-5678";
  WriteFile(root / "programdata" / "vokey.tmp", apiKey + "\n");
  EXPECT_EQ(Run({"killswitch", "on"}).status, 1);
  ASSERT_TRUE(service_->WaitLog("wrong status code"));
  // The encrypted values as the log shows them.
  const std::string log = service_->Log();
  const auto query = log.find("apiNew.php?");
  ASSERT_NE(query, std::string::npos) << log;
  const std::string encrypted =
      log.substr(query + 11, log.find_first_of("\"& ", query + 11) - query - 11);
  ASSERT_TRUE(encrypted.starts_with("key=") || encrypted.find('=') != std::string::npos)
      << encrypted;
  const std::string encryptedValue = encrypted.substr(encrypted.find('=') + 1);
  ASSERT_GE(encryptedValue.size(), 16u);

  // Secrets planted where a careless line could have put them.
  const std::string key = service_->Key();
  const std::vector<std::string> planted = {
      key,
      apiKey,
      settings_.at("client_key").get<std::string>(),
      settings_.at("cipher_key_hex").get<std::string>(),
      settings_.at("cipher_iv_hex").get<std::string>(),
  };
  std::string line = "[2024-05-01 10:00:00][INFO] > planted line";
  for (const auto& secret : planted) line += " | " + secret;
  line += " | url=\"http://127.0.0.1:14245/events?key=" + key + "\"\n";
  ASSERT_TRUE(platform::AppendToFile(root / "dev" / "log" / "vpnombrix.log", line));
  std::vector<std::string> secrets = planted;
  secrets.push_back(encryptedValue);

  const Result words = Run({"report"});
  ASSERT_EQ(words.status, 0) << words.err;
  const Result asJson = Run({"report", "--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  for (const auto& secret : secrets) {
    EXPECT_EQ(words.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(asJson.out.find(secret), std::string::npos) << secret;
  }
  // What the report is for is there.
  for (const std::string& part :
       {std::string("Service:     reachable on 127.0.0.1:14245, version 3.3.6\n"),
        std::string("Connection:  disconnected\n"), std::string("Mode:        development\n"),
        std::string("  api_addresses:         127.0.0.1:14250, 127.0.0.1:14251, "
                    "127.0.0.1:14252, 127.0.0.1:14253\n"),
        std::string("  client_key:            <removed>\n"),
        std::string("> planted line | <removed> | <removed>"), std::string("apiNew.php?"),
        std::string("main: Service starting")}) {
    EXPECT_NE(words.out.find(part), std::string::npos) << part << "\n" << words.out;
  }
  const json report = json::parse(asJson.out);
  EXPECT_EQ(report["service"]["version"], "3.3.6");
  EXPECT_EQ(report["deployment"]["cipher_key_hex"], "<removed>");
  EXPECT_FALSE(report["log"]["lines"].empty());
}

}  // namespace
}  // namespace vpnombrix::testing
