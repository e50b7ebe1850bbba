#pragma once
// The service's state as "status" and "report" show it, from the API's answers, and Tor's
// state, which the API does not report: whether Tor's SOCKS port answers, and the Tor
// manager's last step in the service log.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ctl/args.hpp"
#include "ctl/log_text.hpp"

namespace vpnombrix::ctl {

struct TorState {
  std::string socks;
  bool answers = false;
  std::optional<LoggedEntry> lastStep;

  nlohmann::json ToJson() const;
  // One line, such as "not running (nothing answers on 127.0.0.1:9050)".
  std::string Describe() const;
};

TorState ProbeTor(const Invocation& inv);

// The overall connection state: "connected" when the service says one profile is, else the
// state of the last profile listed, else "disconnected".
std::string ConnectionState(const nlohmann::json& profiles, const nlohmann::json& connected);

// One line per profile of a "/vpn/status" answer, each starting with indent; "none" when
// there is none.
std::string DescribeProfiles(const nlohmann::json& profiles, const std::string& indent);

// The kill switch status answer in words.
std::string DescribeKillswitch(const nlohmann::json& answer);

// One message of the event stream in one line: its type and what its data says ("state
// connected", "update myvpn connecting", "output myvpn: <line>", "location 1.2.3.4 Germany").
// A message that is not an event is shown as it came.
std::string DescribeEvent(const std::string& message);

}  // namespace vpnombrix::ctl
