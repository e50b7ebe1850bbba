#pragma once
// The provider's server list as "servers" shows it: one row per location (a country, or each
// city of a country with several), with its reachability, fastest first.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vpnombrix::ctl {

struct ServerRow {
  enum class Reach { Reachable, NotMeasured, Unreachable };
  // "Country" or "Country / City".
  std::string name;
  // "tcp", "udp", "tcp udp" or empty.
  std::string protocols;
  Reach reach = Reach::NotMeasured;
  // The connection time in milliseconds, for a reachable location.
  double ms = 0;
};

// The rows of a server list (the "data" of "/ombrix/zip" or "/ombrix/pinger"): reachable ones by
// their time, then the ones not measured, then the unreachable ones, each group by name.
std::vector<ServerRow> ServerRows(const nlohmann::json& list);

// How many TCP server addresses of the list the measurement probes.
std::size_t ProbedAddresses(const nlohmann::json& list);

}  // namespace vpnombrix::ctl
