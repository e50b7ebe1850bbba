#pragma once
// The system settings routes: internet reachability ("/net-status"), IPv6 on and off
// ("/ipv6/enable", "/ipv6/disable"), the TAP driver check ("/tap/check") and the system time
// zone ("/timezone/get", "/timezone/set"). They answer plain JSON objects (members in
// alphabetical order), not the usual envelope, and share nothing but the read-only time-zone
// table, so none of them takes a lock.

#include <chrono>
#include <string>
#include <vector>

#include "api/http_terms.hpp"
#include "http/router.hpp"
#include "settings/settings.hpp"

namespace vpnombrix::api {

// What the system routes take from outside.
struct SystemRoutes {
  // "/net-status" tries these TCP endpoints ("address:443") in this order: the third, fourth,
  // second and first API addresses, the further provider address, and a public resolver.
  std::vector<std::string> serversToTest;
  // The limit of each connection attempt of "/net-status".
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(1);
};

// serversToTest from the deployment settings: the third, fourth, second and first API addresses,
// the further provider address and the resolver, each on port 443 unless it names its own port.
// Addresses that the settings leave out are skipped.
std::vector<std::string> ServersToTest(const settings::Deployment& deployment);

// The routes in their places of the registration order: "/net-status" follows "/restart",
// "/ipv6" follows "/killswitch", and "/tap/check" with the two "/timezone" routes come last.
// The time-zone table is built by RegisterTapAndTimezone.
void RegisterNetStatus(Router& router, const SystemRoutes& options);
void RegisterIPv6(Router& router);
void RegisterTapAndTimezone(Router& router);

// All six routes at once, in that order.
void RegisterSystem(Router& router, const SystemRoutes& options);

}  // namespace vpnombrix::api
