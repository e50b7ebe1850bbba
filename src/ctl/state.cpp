/*
 * Turns the service's JSON answers and events into short lines for people, and finds out Tor's
 * state by itself. ProbeTor fills a TorState from a connection attempt and from the log, and the
 * two methods of TorState render it as JSON or as a sentence. The other functions work only on the
 * JSON they are given and expect nothing of its shape: text and flag read a missing or wrongly
 * typed field as empty or false, so an odd answer gives a shorter line instead of an exception.
 */
#include "ctl/state.hpp"

#include "ctl/locate.hpp"
#include "ctl/session.hpp"
#include "platform/file.hpp"

namespace vpnombrix::ctl {
namespace {

using nlohmann::json;

constexpr auto kSocksCheck = std::chrono::milliseconds(1000);
// The log is at most about 2 MB before it rotates.
constexpr std::uintmax_t kLogLimit = std::uintmax_t{64} << 20;

// A missing key, a null and a number all read as empty, so callers test only for emptiness. The
// type check matters because get would throw on a value that is not a string.
std::string text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only a JSON true counts; the number 1 and the text "true" read as false.
bool flag(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

json TorState::ToJson() const {
  json out{{"socks", socks}, {"socks_answers", answers}};
  if (lastStep) {
    out["last_step"] = lastStep->message;
    out["last_step_time"] = lastStep->time;
  } else {
    // The key "last_step" is present either way, null without a step, while "last_step_time"
    // appears only together with one.
    out["last_step"] = nullptr;
  }
  return out;
}

std::string TorState::Describe() const {
  std::string line = answers ? "running (its SOCKS port " + socks + " answers)"
                             : "not running (nothing answers on its SOCKS port " + socks + ")";
  if (lastStep) line += "; last in the log: \"" + lastStep->message + "\" at " + lastStep->time;
  return line;
}

TorState ProbeTor(const Invocation& inv) {
  TorState state;
  state.socks = TimingsOf(inv).torSocksAddress;
  // This tells how things are now, the log only what happened last, so the two may disagree, for
  // example when the proxy ended without a log entry.
  state.answers = Answers(state.socks, kSocksCheck);
  // The log is optional: without a path or a readable file, lastStep stays empty and the probe
  // still gives its result.
  if (auto path = LogPath(inv)) {
    if (auto log = platform::ReadFile(*path, kLogLimit)) {
      state.lastStep =
          LastEntry(*log, {"tor: Connecting", "tor: Already running", "tor: Disconnecting",
                           "tor: Disconnected", "tor: Unexpected proxy exit"});
    }
  }
  return state;
}

std::string ConnectionState(const json& profiles, const json& connected) {
  if (connected.is_object() && flag(connected, "status")) return "connected";
  std::string state = "disconnected";
  if (profiles.is_object()) {
    for (const auto& [id, profile] : profiles.items()) {
      // Each profile overwrites the one before. With "a" disconnected and "b" connecting the
      // result is "connecting", as the JSON library goes through an object's keys in sorted order
      // by default.
      if (profile.is_object()) state = text(profile, "status");
    }
  }
  // A last profile without a status text leaves the state empty, which counts as disconnected.
  return state.empty() ? "disconnected" : state;
}

std::string DescribeProfiles(const json& profiles, const std::string& indent) {
  if (!profiles.is_object() || profiles.empty()) return indent + "none\n";
  std::string out;
  for (const auto& [id, profile] : profiles.items()) {
    out += indent + id;
    if (!profile.is_object()) {
      out += "\n";
      continue;
    }
    out += "  " + text(profile, "status");
    if (auto protocol = text(profile, "protocol"); !protocol.empty()) out += "  " + protocol;
    if (auto server = text(profile, "server_addr"); !server.empty()) out += "  server " + server;
    if (auto tunnel = text(profile, "client_addr"); !tunnel.empty()) out += "  tunnel " + tunnel;
    // A zero or negative time is left out, as it would show as a date around 1970.
    if (auto since = profile.find("timestamp");
        since != profile.end() && since->is_number_integer() && since->get<long long>() > 0) {
      out += "  since " + LocalTimeText(since->get<long long>());
    }
    if (flag(profile, "kill_switch")) out += "  kill switch";
    out += "\n";
  }
  return out;
}

std::string DescribeKillswitch(const json& answer) {
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (answer.is_object() && data != answer.end() && data->is_object() &&
      data->contains("enabled")) {
    // The service's status request always reports it so: it says nothing of the firewall.
    return flag(*data, "enabled") ? "available (the service keeps no on/off state)"
                                  : "not available";
  }
  // An answer of any other shape is shown as compact JSON, so nothing the service said is lost.
  return answer.dump();
}

}  // namespace vpnombrix::ctl

namespace vpnombrix::ctl {

std::string DescribeEvent(const std::string& message) {
  const json event = json::parse(message, nullptr, false);
  // A message that does not parse gives a discarded value, which is not an object and so takes
  // this way out too.
  if (!event.is_object() || !event.contains("type") || !event["type"].is_string()) return message;
  const std::string type = event["type"].get<std::string>();
  const json data = event.value("data", json());
  std::string line = type;
  auto append = [&](const std::string& more) {
    if (!more.empty()) line += " " + more;
  };
  // A profile's data carries its identifier; the Tor manager's only a status.
  auto owner = [&](const json& record) {
    if (!record.is_object()) return std::string{};
    if (record.contains("id")) return text(record, "id");
    return record.contains("status") ? std::string("tor") : std::string{};
  };
  auto place = [&](const json& record) {
    if (!record.is_object()) return std::string{};
    std::string where = text(record, "ip");
    if (auto country = text(record, "country"); !country.empty()) {
      where += where.empty() ? country : " " + country;
    }
    return where;
  };
  // The branches go from the known types to the general ones. An "output" or "update" whose data
  // is not an object fails its own test and ends in the last branch, which prints the data as it
  // is.
  if (type == "state") {
    append(data.is_string() ? data.get<std::string>() : data.dump());
    if (auto where = place(event.value("location", json())); !where.empty()) {
      append("(" + where + ")");
    }
  } else if (type == "location") {
    append(place(data));
  } else if (type == "output" && data.is_object()) {
    const std::string id = text(data, "id");
    append((id.empty() ? std::string("tor") : id) + ": " + text(data, "output"));
  } else if (type == "update" && data.is_object()) {
    append(owner(data));
    append(text(data, "status"));
  } else if (data.is_object() && !owner(data).empty()) {
    // For other types that belong to a profile or to Tor, the owner is enough; the rest of the
    // data is not shown.
    append(owner(data));
  } else if (!data.is_null()) {
    append(data.is_string() ? data.get<std::string>() : data.dump());
  }
  return line;
}

}  // namespace vpnombrix::ctl
