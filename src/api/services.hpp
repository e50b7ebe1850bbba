#pragma once
// The bundle of process-wide objects that the route groups are handed (Register*(Router&,
// Services&)): request tasks and watcher tasks share them. The application root builds every
// part and hands it over whole; nothing here makes a part of its own. Route handlers hold the
// bundle by shared pointer, so it lives as long as the last request task that uses it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/http_terms.hpp"
#include "api/shared_state.hpp"
// The registry of running VPN profiles (the VPN routes, "/stop", the shutdown).
#include "profile/registry.hpp"
// The kill switch and its server address list (the kill switch routes, the profile watcher).
#include "killswitch/manager.hpp"
#include "killswitch/server_list.hpp"
#include "settings/settings.hpp"
#include "settings/timings.hpp"
#include "tasks/task_group.hpp"
// The Tor process manager and its local proxies (the Tor routes).
#include "tor/manager.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::provider {
class OmbrixAPI;
}  // namespace vpnombrix::provider

namespace vpnombrix::api {

// Asks the provider's API for its server addresses (the kill switch enable request).
using ServerAddressSource = std::function<errortypes::Result<std::vector<std::string>>()>;

class Services : public std::enable_shared_from_this<Services> {
 public:
  // Everything the bundle is made of, built by the application root.
  struct Parts {
    utils::Locations locations;
    settings::Timings timings;
    std::shared_ptr<const settings::Deployment> deployment;
    // The one task group that counts every task of the service.
    std::shared_ptr<tasks::TaskGroup> tasks;
    std::shared_ptr<profile::Profiles> profiles;
    std::shared_ptr<killswitch::Manager> killswitch;
    std::shared_ptr<provider::OmbrixAPI> ombrixCli;
    ServerAddressSource providerServerIPs;
    std::shared_ptr<tor::TorManager> torManager;
  };

  static std::shared_ptr<Services> New(Parts parts) {
    return std::shared_ptr<Services>(new Services(std::move(parts)));
  }

  // The connection state last announced to the client (the profile watcher writes it, "/state"
  // clears it).
  LastState lastState;
  // Whether the client asked for the kill switch (the kill switch routes write it, the profile
  // watcher reads it).
  std::atomic<bool> killswitchEnabled{false};
  // The shared provider API client and the lock that serialises the promotion and time-zone
  // routes. Set before the routes are registered; a test may put a client of its own.
  std::shared_ptr<provider::OmbrixAPI> ombrixCli;
  std::mutex mtx;
  // The one kill switch: the kill switch routes and the profile watcher drive it.
  const std::shared_ptr<killswitch::Manager> KillswitchManager;
  // The server addresses of the last kill switch enable request that got that far (a guarded
  // copy; the profile watcher blocks again with them).
  killswitch::ServerList ServerIPs;
  // The provider's server addresses, asked of a client made for the call. Unset (a test without
  // the provider), the kill switch enable request fails without touching the kill switch.
  ServerAddressSource providerServerIPs;
  // The one Tor manager (the Tor routes).
  const std::shared_ptr<tor::TorManager> torManager;

  // The registry of running profiles.
  const std::shared_ptr<profile::Profiles>& Profiles() const { return profiles_; }
  // The task group of the service.
  const std::shared_ptr<tasks::TaskGroup>& Tasks() const { return tasks_; }

  const utils::Locations& Locations() const { return locations_; }
  const settings::Timings& Timings() const { return timings_; }
  const settings::Deployment& Deployment() const { return *deployment_; }

 private:
  explicit Services(Parts parts)
      : ombrixCli(std::move(parts.ombrixCli)),
        KillswitchManager(std::move(parts.killswitch)),
        providerServerIPs(std::move(parts.providerServerIPs)),
        torManager(std::move(parts.torManager)),
        locations_(std::move(parts.locations)),
        timings_(std::move(parts.timings)),
        deployment_(std::move(parts.deployment)),
        tasks_(std::move(parts.tasks)),
        profiles_(std::move(parts.profiles)) {}

  const utils::Locations locations_;
  const settings::Timings timings_;
  const std::shared_ptr<const settings::Deployment> deployment_;
  const std::shared_ptr<tasks::TaskGroup> tasks_;
  const std::shared_ptr<profile::Profiles> profiles_;
};

}  // namespace vpnombrix::api
