#pragma once
// The services bundle as the application root builds it, for the tests of the route groups: the
// production parts made of the values given, all running their tasks in one task group.

#include <memory>

#include "api/services.hpp"
#include "killswitch/manager.hpp"
#include "provider/client.hpp"
#include "profile/registry.hpp"
#include "tasks/task_group.hpp"
#include "tor/manager.hpp"

namespace vpnombrix::testing {

inline std::shared_ptr<api::Services> NewServices(
    utils::Locations locations, settings::Timings timings,
    std::shared_ptr<const settings::Deployment> deployment,
    std::shared_ptr<tasks::TaskGroup> tasks = tasks::TaskGroup::Make(),
    profile::Environment environment = {}) {
  environment.tasks = tasks;
  api::ServerAddressSource serverAddresses = [deployment, timings, tasks] {
    return provider::NewClient(*deployment, timings, tasks)->ServerIPs();
  };
  auto profiles = profile::Profiles::New(locations, std::move(environment));
  auto killswitch = std::make_shared<killswitch::Manager>(killswitch::ManagerPaths::For(locations));
  auto client = provider::NewClient(*deployment, timings, tasks);
  auto tor = tor::TorManager::New(tor::OptionsFor(locations, timings), tasks);
  return api::Services::New({.locations = std::move(locations),
                                  .timings = timings,
                                  .deployment = std::move(deployment),
                                  .tasks = std::move(tasks),
                                  .profiles = std::move(profiles),
                                  .killswitch = std::move(killswitch),
                                  .ombrixCli = std::move(client),
                                  .providerServerIPs = std::move(serverAddresses),
                                  .torManager = std::move(tor)});
}

}  // namespace vpnombrix::testing
