#pragma once
// The composition root of the service: the process-wide objects that request tasks and watcher
// tasks share, built once by main and handed to every route group (Register*(Router&,
// Services&)). Route handlers hold it by shared pointer, so it lives as long as the last request
// task that uses it.

#include <atomic>
#include <memory>

#include "handlers/shared_state.hpp"
// The registry of running VPN profiles (the VPN routes, "/stop", the shutdown).
#include "profile/registry.hpp"
#include "settings/settings.hpp"
#include "settings/timings.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::handlers {

class Services : public std::enable_shared_from_this<Services> {
 public:
  static std::shared_ptr<Services> New(utils::Locations locations, settings::Timings timings,
                                       std::shared_ptr<const settings::Deployment> deployment) {
    return std::shared_ptr<Services>(
        new Services(std::move(locations), timings, std::move(deployment)));
  }

  // The connection state last announced to the client (the profile watcher writes it, "/state"
  // clears it).
  LastState lastState;
  // Whether the client asked for the kill switch (the kill switch routes write it, the profile
  // watcher reads it).
  std::atomic<bool> killswitchEnabled{false};

  // The registry of running profiles; main installs its process lifecycle.
  const std::shared_ptr<profile::Profiles>& Profiles() const { return profiles_; }

  const utils::Locations& Locations() const { return locations_; }
  const settings::Timings& Timings() const { return timings_; }
  const settings::Deployment& Deployment() const { return *deployment_; }

 private:
  Services(utils::Locations locations, settings::Timings timings,
           std::shared_ptr<const settings::Deployment> deployment)
      : locations_(std::move(locations)),
        timings_(timings),
        deployment_(std::move(deployment)),
        profiles_(profile::Profiles::New(locations_)) {}

  const utils::Locations locations_;
  const settings::Timings timings_;
  const std::shared_ptr<const settings::Deployment> deployment_;
  const std::shared_ptr<profile::Profiles> profiles_;
};

}  // namespace vpnombrix::handlers
