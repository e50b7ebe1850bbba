// The commands that make one or a few requests: status, connect, disconnect, killswitch, tor.
#include <iostream>
#include <tuple>

#include "ctl/session.hpp"
#include "ctl/state.hpp"
#include "platform/file.hpp"
#include "platform/system.hpp"

namespace vpnombrix::ctl {
namespace {

using nlohmann::json;

// Profile files and OpenVPN configurations are small; this only keeps a wrong file from being
// read whole.
constexpr std::uintmax_t kInputLimit = std::uintmax_t{16} << 20;
constexpr const char* kJsonType = "application/json";

// The service's answer as it came; one that is no JSON (a text, nothing) as a JSON text.
void printJson(Session& s, const Answer& answer) {
  if (json::accept(answer.body)) {
    s.Out() << answer.body << "\n";
  } else {
    // Keeps --json output parseable: an empty body prints as "" and a bare word prints in quotes.
    s.Out() << json(answer.body).dump() << "\n";
  }
}

// An unreadable file counts as a usage error, exit status 2, because the path came from the
// command line. The parameter what names the file's role in the message.
Outcome<std::string> readInput(const std::string& path, const char* what) {
  auto content = platform::ReadFile(platform::Utf8Path(path), kInputLimit);
  if (!content) {
    return Fail(kUsage,
                std::string("cannot read ") + what + " " + path + ": " + content.error().message());
  }
  return std::move(*content);
}

// The password: the first line of its file, or of standard input for "-".
Outcome<std::string> readPassword(const std::string& path) {
  std::string line;
  if (path == "-") {
    std::getline(std::cin, line);
  } else {
    auto content = readInput(path, "the password file");
    if (!content) return content;
    // Without a line break find gives npos, and substr then takes the whole content.
    line = content->substr(0, content->find('\n'));
  }
  // Files with CRLF line ends leave a carriage return behind: "abc\r\n" must become "abc", or the
  // password would be wrong by one invisible character.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The type is tested before the text is fetched, because get throws on a number or null. Such
// values count as missing.
bool nonEmptyText(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}

// The body of "/vpn/start": the profile file's fields, then the options' on top.
Outcome<json> profileRequest(const ConnectOptions& c) {
  json body = json::object();
  if (!c.profileFile.empty()) {
    auto content = readInput(c.profileFile, "the profile file");
    if (!content) return std::unexpected(content.error());
    // With exceptions turned off, broken JSON gives a discarded value, which is no object either,
    // so the check below catches both bad syntax and a wrong kind of JSON.
    body = json::parse(*content, nullptr, false);
    if (!body.is_object()) {
      return Fail(kUsage, "the profile file " + c.profileFile + " is not a JSON object");
    }
  }
  if (c.id) body["id"] = *c.id;
  // The tuples hold pointers to the optionals, so **file is the path itself. The request carries
  // the file's contents, not its path, and replaces what the profile file had under that key.
  for (auto [file, key, what] :
       {std::tuple{&c.tcpConfigFile, "data_tcp", "the TCP configuration"},
        std::tuple{&c.udpConfigFile, "data_udp", "the UDP configuration"}}) {
    if (!*file) continue;
    auto config = readInput(**file, what);
    if (!config) return std::unexpected(config.error());
    body[key] = std::move(*config);
  }
  if (c.username) body["username"] = *c.username;
  if (c.passwordFile) {
    auto password = readPassword(*c.passwordFile);
    if (!password) return std::unexpected(password.error());
    body["password"] = std::move(*password);
  }
  // The flags can only switch on. Without --reconnect, a "reconnect" from the profile file stays
  // as it is.
  if (c.reconnect) body["reconnect"] = true;
  if (c.startTimeout) body["timeout"] = true;
  // Creates the settings object at first use, so a request without any such option gets none
  // added. A "settings" value that is no object is replaced, because setting a key on a string or
  // number would throw.
  auto settingsOf = [&]() -> json& {
    if (!body.contains("settings") || !body["settings"].is_object()) {
      body["settings"] = json::object();
    }
    return body["settings"];
  };
  if (c.protocol) settingsOf()["protocol"] = *c.protocol;
  if (c.dns) {
    // Sets two keys, the address and the switch customDns, so that the profile file cannot leave
    // that switch at false beside an address given here.
    settingsOf()["dns"] = *c.dns;
    settingsOf()["customDns"] = true;
  }
  if (c.server) settingsOf()["ip"] = *c.server;
  if (c.hideVpnUsage) settingsOf()["hideVpnUsage"] = true;
  if (c.killSwitch) settingsOf()["killSwitch"] = true;
  if (c.blockIpv6Leak) settingsOf()["blockIpv6Leak"] = true;
  // Checked after merging, since either source may supply these fields. ConnectCommand relies on
  // it when it reads "id" back as text.
  if (!nonEmptyText(body, "id")) return Fail(kUsage, "the profile has no \"id\" (--id)");
  if (!nonEmptyText(body, "data_tcp") && !nonEmptyText(body, "data_udp")) {
    return Fail(kUsage,
                "the profile has no OpenVPN configuration (--tcp-config, --udp-config, or "
                "\"data_tcp\" or \"data_udp\" in the profile file)");
  }
  return body;
}

}  // namespace

// Makes all its requests before printing, so a failure in any of them ends the command without
// half a report on standard output. The Tor probe returns a state instead of an Outcome and has no
// failure path here.
Outcome<> StatusCommand(Session& s) {
  auto version = s.CallOk(Verb::get, "/version");
  if (!version) return std::unexpected(version.error());
  auto profiles = s.CallOk(Verb::get, "/vpn/status");
  if (!profiles) return std::unexpected(profiles.error());
  auto connected = s.CallOk(Verb::get, "/vpn/connected");
  if (!connected) return std::unexpected(connected.error());
  auto killswitch = s.CallOk(Verb::get, "/killswitch/status");
  if (!killswitch) return std::unexpected(killswitch.error());
  const TorState tor = ProbeTor(s.Inv());
  const json profilesJson = JsonOf(*profiles);
  const json connectedJson = JsonOf(*connected);
  if (s.Json()) {
    s.Out() << json{{"version", version->body},
                    {"profiles", profilesJson},
                    {"connected", connectedJson},
                    {"killswitch", JsonOf(*killswitch)},
                    {"tor", tor.ToJson()}}
                   .dump()
            << "\n";
    return {};
  }
  auto& out = s.Out();
  out << "Service:     running, version " << version->body << "\n";
  out << "Connection:  " << ConnectionState(profilesJson, connectedJson) << "\n";
  out << "Profiles:\n" << DescribeProfiles(profilesJson, "  ");
  out << "Kill switch: " << DescribeKillswitch(JsonOf(*killswitch)) << "\n";
  out << "Tor:         " << tor.Describe() << "\n";
  return {};
}

Outcome<> ConnectCommand(Session& s) {
  auto body = profileRequest(s.Inv().connect);
  if (!body) return std::unexpected(body.error());
  auto answer = s.Call(Verb::post, "/vpn/start", body->dump(), kJsonType);
  if (!answer) return std::unexpected(answer.error());
  // Anything but 200 is a failure here. The service's body goes along in the Failure, so that
  // --json can still show it.
  if (answer->status != 200) {
    return Fail(kServiceFailed, "the service did not start the connection: " + ReasonOf(*answer),
                answer->body);
  }
  if (s.Json()) {
    printJson(s, *answer);
  } else {
    s.Out() << "Connecting \"" << (*body)["id"].get<std::string>()
            << "\": OpenVPN runs; \"vpnombrixctl events\" follows the connection.\n";
  }
  return {};
}

Outcome<> DisconnectCommand(Session& s) {
  const std::string& id = s.Inv().profileId;
  // An empty identifier means every profile and uses another endpoint. It can only come from
  // leaving the identifier out, since takePositionals refuses one that was given empty.
  if (id.empty()) {
    auto answer = s.CallOk(Verb::post, "/stop");
    if (!answer) return std::unexpected(answer.error());
    if (s.Json()) {
      printJson(s, *answer);
    } else {
      s.Out() << "Disconnecting every profile.\n";
    }
    return {};
  }
  // The body is built as JSON rather than joined as text, so quotes or backslashes in the
  // identifier are escaped.
  auto answer = s.Call(Verb::delete_, "/vpn/stop", json{{"id", id}}.dump(), kJsonType);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    const json reply = JsonOf(*answer);
    // The order of the tests matters: reply is const, and reading a missing key of a const object
    // with [] is undefined, so contains must come first.
    if (reply.is_object() && reply.contains("error") && reply["error"] == "Profile not found") {
      return Fail(kServiceFailed,
                  "no profile \"" + id + "\" runs (\"vpnombrixctl status\" lists them)",
                  answer->body);
    }
    return Fail(kServiceFailed, "the service did not stop \"" + id + "\": " + ReasonOf(*answer),
                answer->body);
  }
  if (s.Json()) {
    printJson(s, *answer);
  } else {
    s.Out() << "Disconnecting \"" << id << "\".\n";
  }
  return {};
}

// Looks the action up in a table of request target and closing message. A null message marks
// "status", whose answer is described instead of confirmed.
Outcome<> KillswitchCommand(Session& s) {
  const std::string& action = s.Inv().action;
  struct Step {
    const char* action;
    const char* target;
    const char* done;
  };
  static constexpr Step kSteps[] = {
      {"on", "/killswitch/enable?start=yes", "Kill switch on."},
      {"off", "/killswitch/disable", "Kill switch off (still set up; \"killswitch end\" ends it)."},
      {"end", "/killswitch/disable?end=yes", "Kill switch ended; the firewall is restored."},
      {"status", "/killswitch/status", nullptr},
  };
  for (const Step& step : kSteps) {
    if (action != step.action) continue;
    auto answer = s.CallOk(Verb::get, step.target);
    if (!answer) return std::unexpected(answer.error());
    if (s.Json()) {
      printJson(s, *answer);
    } else if (step.done != nullptr) {
      s.Out() << step.done << "\n";
    } else {
      s.Out() << "Kill switch: " << DescribeKillswitch(JsonOf(*answer)) << "\n";
    }
    return {};
  }
  // Reached only if an action passes takePositionals but has no row above.
  return Fail(kUsage, "unknown action \"" + action + "\"");
}

Outcome<> TorCommand(Session& s) {
  const std::string& action = s.Inv().action;
  // Uses the same probe as StatusCommand, so both commands describe Tor alike.
  if (action == "status") {
    const TorState tor = ProbeTor(s.Inv());
    if (s.Json()) {
      s.Out() << tor.ToJson().dump() << "\n";
    } else {
      s.Out() << "Tor: " << tor.Describe() << "\n";
    }
    return {};
  }
  // Whatever is not "start" is treated as "stop". This depends on takePositionals, which admits
  // only start, stop and status, the last of which has already returned.
  const bool start = action == "start";
  auto answer = s.CallOk(Verb::get, start ? "/tor/start" : "/tor/stop");
  if (!answer) return std::unexpected(answer.error());
  if (s.Json()) {
    printJson(s, *answer);
  } else {
    s.Out() << (start ? "Tor is starting; \"vpnombrixctl events\" follows it.\n"
                      : "Tor is stopping.\n");
  }
  return {};
}

}  // namespace vpnombrix::ctl
