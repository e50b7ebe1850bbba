#pragma once
// The composition root of the service: the process-wide objects that request tasks and watcher
// tasks share, built once by main and handed to every route group (Register*(Router&,
// Services&)). Route handlers hold it by shared pointer, so it lives as long as the last request
// task that uses it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handlers/shared_state.hpp"
// The registry of running VPN profiles (the VPN routes, "/stop", the shutdown).
#include "profile/registry.hpp"
// The kill switch and its server address list (the kill switch routes, the profile watcher).
#include "killswitch/manager.hpp"
#include "killswitch/server_list.hpp"
#include "settings/settings.hpp"
#include "settings/timings.hpp"
// The Tor process manager and its local proxies (the Tor routes).
#include "tor/manager.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::ombrix {
class OmbrixAPI;
}  // namespace vpnombrix::ombrix

namespace vpnombrix::handlers {

class Services : public std::enable_shared_from_this<Services> {
 public:
  // The profiles get environment; they and the Tor manager run their tasks in its task group.
  static std::shared_ptr<Services> New(utils::Locations locations, settings::Timings timings,
                                       std::shared_ptr<const settings::Deployment> deployment,
                                       profile::Environment environment = {}) {
    return std::shared_ptr<Services>(
        new Services(std::move(locations), timings, std::move(deployment), std::move(environment)));
  }

  // The connection state last announced to the client (the profile watcher writes it, "/state"
  // clears it).
  LastState lastState;
  // Whether the client asked for the kill switch (the kill switch routes write it, the profile
  // watcher reads it).
  std::atomic<bool> killswitchEnabled{false};
  // The shared provider API client (made by RegisterOmbrix from the deployment settings unless
  // already set) and the lock that serialises the promotion and time-zone routes.
  std::shared_ptr<ombrix::OmbrixAPI> ombrixCli;
  std::mutex mtx;
  // The one kill switch: the kill switch routes and the profile watcher drive it.
  killswitch::Manager KillswitchManager;
  // The server addresses of the last kill switch enable request that got that far (a guarded
  // copy; the profile watcher blocks again with them).
  killswitch::ServerList ServerIPs;
  // Asks the provider's API for its server addresses through a client made for the call;
  // RegisterOmbrix wires it unless a test already did. Unset (a build without the provider
  // client), the kill switch enable request fails without touching the kill switch.
  std::function<errortypes::Result<std::vector<std::string>>()> providerServerIPs;

  // The registry of running profiles.
  const std::shared_ptr<profile::Profiles>& Profiles() const { return profiles_; }

  const utils::Locations& Locations() const { return locations_; }
  const settings::Timings& Timings() const { return timings_; }
  const settings::Deployment& Deployment() const { return *deployment_; }

 private:
  Services(utils::Locations locations, settings::Timings timings,
           std::shared_ptr<const settings::Deployment> deployment, profile::Environment environment)
      : locations_(std::move(locations)),
        timings_(timings),
        deployment_(std::move(deployment)),
        profiles_(profile::Profiles::New(locations_, std::move(environment))) {}

  const utils::Locations locations_;
  const settings::Timings timings_;
  const std::shared_ptr<const settings::Deployment> deployment_;
  const std::shared_ptr<profile::Profiles> profiles_;

 public:
  // The one Tor manager (the Tor routes). Declared after the locations, timings and profiles,
  // from which it is made.
  const std::shared_ptr<tor::TorManager> torManager =
      tor::TorManager::New(tor::OptionsFor(locations_, timings_), profiles_->Environment().tasks);
};

}  // namespace vpnombrix::handlers
