// "report": what a problem report needs, in one text that can leave the machine: the versions,
// the connection state, the deployment settings without their keys, and the last lines of the
// service log. Every text in it is cleared of the access key, the provider's keys (the client
// key, the cipher key and vector, the account's API key) and the values of URL queries, which
// carry the provider requests' encrypted parameters. A service that cannot be reached is part
// of the report, not a failure of it.
#include <fmt/format.h>

#include "ctl/locate.hpp"
#include "ctl/log_text.hpp"
#include "ctl/session.hpp"
#include "ctl/state.hpp"
#include "platform/file.hpp"
#include "platform/system.hpp"
#include "settings/version.hpp"
#include "utils/text.hpp"

namespace vpnombrix::ctl {
namespace {

using Json = nlohmann::ordered_json;

constexpr unsigned kDefaultReportLines = 200;
constexpr std::uintmax_t kFileLimit = std::uintmax_t{64} << 20;
// The provider's API key file under ProgramData, as the service's provider client reads it.
constexpr const char* kApiKeyFile = "vokey.tmp";

// A secret as it stands in text: without the white space around it in its file.
void addSecret(std::vector<std::string>& secrets, std::string_view secret) {
  secrets.emplace_back(utils::TrimSpace(secret));
}

void redactAll(Json& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) {
    value = Redact(value.get<std::string>(), secrets);
  } else if (value.is_structured()) {
    for (auto& item : value) redactAll(item, secrets);
  }
}

// The service's side: its version, profiles, kill switch, and the API key it hands out (a
// secret to remove). Stops at the first request that fails and says why.
Json serviceSection(Session& s, std::vector<std::string>& secrets, Json& report) {
  Json service{{"address", "127.0.0.1:" + std::to_string(ServicePort(s.Inv()))}};
  auto fail = [&](const Failure& failure) {
    service["reachable"] = failure.status != kUnreachable;
    service["error"] = failure.message;
    return service;
  };
  auto version = s.CallOk(Verb::get, "/version");
  if (!version) return fail(version.error());
  service["reachable"] = true;
  service["version"] = version->body;
  auto code = s.CallOk(Verb::get, "/ombrix/code");
  if (code) {
    const auto answer = JsonOf(*code);
    if (answer.is_object() && answer.contains("data") && answer["data"].is_string()) {
      addSecret(secrets, answer["data"].get<std::string>());
    }
  }
  auto profiles = s.CallOk(Verb::get, "/vpn/status");
  if (!profiles) return fail(profiles.error());
  auto connected = s.CallOk(Verb::get, "/vpn/connected");
  if (!connected) return fail(connected.error());
  auto killswitch = s.CallOk(Verb::get, "/killswitch/status");
  if (!killswitch) return fail(killswitch.error());
  report["connection"] = ConnectionState(JsonOf(*profiles), JsonOf(*connected));
  report["profiles"] = Json::parse(JsonOf(*profiles).dump());
  report["killswitch"] = Json::parse(JsonOf(*killswitch).dump());
  return service;
}

// The deployment settings beside the program, with every key left out.
Json deploymentSection(std::vector<std::string>& secrets) {
  const auto path = DeploymentPath();
  Json section{{"path", path.string()}};
  auto content = platform::ReadFile(path, kFileLimit);
  if (!content) {
    section["error"] = content.error().message();
    return section;
  }
  auto parsed = settings::Parse(*content, path.parent_path());
  if (!parsed) {
    section["error"] = parsed.error()->what();
    return section;
  }
  const settings::Deployment& d = *parsed;
  for (const std::string* key : {&d.clientKey, &d.cipherKeyHex, &d.cipherIvHex}) {
    if (!key->empty()) addSecret(secrets, *key);
  }
  auto hidden = [](const std::string& key) { return key.empty() ? "" : std::string(kRemoved); };
  section["api_addresses"] = d.apiAddresses;
  section["provider_address"] = d.providerAddress;
  section["client_key"] = hidden(d.clientKey);
  section["cipher_key_hex"] = hidden(d.cipherKeyHex);
  section["cipher_iv_hex"] = hidden(d.cipherIvHex);
  section["self_test_addresses"] = d.selfTestAddresses;
  section["resolver_address"] = d.resolverAddress;
  section["provider_trust_anchor"] = d.providerTrustAnchor.string();
  section["update_trust_anchor"] = d.updateTrustAnchor.string();
  section["update_signer"] = d.updateSigner;
  return section;
}

// The last lines of the log, from the previous file too when the current one holds fewer.
Json logSection(const Invocation& inv, unsigned count) {
  Json section = Json::object();
  auto path = LogPath(inv);
  if (!path) {
    section["error"] = path.error().message;
    return section;
  }
  section["path"] = path->string();
  auto current = platform::ReadFile(*path, kFileLimit);
  if (!current) {
    section["error"] = current.error().message();
    section["lines"] = Json::array();
    return section;
  }
  std::vector<std::string> lines = LastLines(*current, count);
  if (lines.size() < count) {
    auto previous = PreviousLogPath(inv);
    if (previous) {
      if (auto older = platform::ReadFile(*previous, kFileLimit)) {
        auto earlier = LastLines(*older, count - lines.size());
        lines.insert(lines.begin(), earlier.begin(), earlier.end());
        section["previous_path"] = previous->string();
      }
    }
  }
  section["lines"] = lines;
  return section;
}

std::string joined(const Json& list) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ", ";
    out += item.is_string() ? item.get<std::string>() : item.dump();
  }
  return out;
}

std::string render(const Json& report) {
  std::string out = "vpnombrixctl problem report\n";
  auto line = [&](std::string_view label, const std::string& value) {
    out += fmt::format("{:<13}{}\n", label, value);
  };
  line("Generated:", report["generated"].get<std::string>());
  line("Client:", report["client"].get<std::string>());
  line("Mode:", report["mode"].get<std::string>());
  const Json& service = report["service"];
  if (service.contains("version")) {
    line("Service:", "reachable on " + service["address"].get<std::string>() + ", version " +
                         service["version"].get<std::string>());
  } else {
    line("Service:", service["address"].get<std::string>() + ": " +
                         service.value("error", std::string("no answer")));
  }
  if (report.contains("connection")) {
    line("Connection:", report["connection"].get<std::string>());
    out += "Profiles:\n" + DescribeProfiles(nlohmann::json::parse(report["profiles"].dump()), "  ");
    line("Kill switch:", DescribeKillswitch(nlohmann::json::parse(report["killswitch"].dump())));
  }
  line("Tor:", report["tor"]["summary"].get<std::string>());

  const Json& deployment = report["deployment"];
  out += "\nDeployment settings (" + deployment["path"].get<std::string>() + "):\n";
  if (deployment.contains("error")) {
    out += "  not readable: " + deployment["error"].get<std::string>() + "\n";
  } else {
    for (const auto& [name, value] : deployment.items()) {
      if (name == "path") continue;
      out += fmt::format("  {:<23}{}\n", name + ":",
                         value.is_array() ? joined(value) : value.get<std::string>());
    }
  }

  const Json& log = report["log"];
  const auto& lines = log.contains("lines") ? log["lines"] : Json::array();
  out += fmt::format("\nService log, last {} lines ({}):\n", lines.size(),
                     log.value("path", std::string("?")));
  if (log.contains("error")) out += "  not readable: " + log["error"].get<std::string>() + "\n";
  for (const auto& text : lines) out += "  " + text.get<std::string>() + "\n";
  return out;
}

}  // namespace

Outcome<> ReportCommand(Session& s) {
  const Invocation& inv = s.Inv();
  std::vector<std::string> secrets;
  if (auto key = ReadAccessKey(inv)) addSecret(secrets, *key);
  if (auto programData = platform::GetEnv("ProgramData")) {
    if (auto apiKey = platform::ReadFile(platform::Utf8Path(*programData) / kApiKeyFile, 4096)) {
      addSecret(secrets, *apiKey);
    }
  }

  Json report = Json::object();
  report["client"] = std::string("vpnombrixctl ") + kServiceVersion;
  report["generated"] = LocalTimeText(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  report["mode"] = inv.dev ? "development" : "release";
  // Its place first; the state that the service reports follows it.
  report["service"] = nullptr;
  // The log as it was before this report's own requests added their lines to it.
  Json log = logSection(inv, inv.lines.value_or(kDefaultReportLines));
  report["service"] = serviceSection(s, secrets, report);
  const TorState tor = ProbeTor(inv);
  report["tor"] = Json::parse(tor.ToJson().dump());
  report["tor"]["summary"] = tor.Describe();
  report["deployment"] = deploymentSection(secrets);
  report["log"] = std::move(log);
  redactAll(report, secrets);
  if (s.Json()) {
    s.Out() << report.dump(2) << "\n";
  } else {
    // Rendered from the cleared values; cleared once more as a whole all the same.
    s.Out() << Redact(render(report), secrets);
  }
  return {};
}

}  // namespace vpnombrix::ctl
