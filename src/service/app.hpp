#pragma once
// The application root of vpnombrix-service: builds, owns and shuts down every process-wide
// object (the data locations, the deployment settings, the timings, the logger, the profile
// registry, the kill switch, the provider API client with its server-address source, the Tor
// manager, and the bundle of them that the route groups are handed) and the one task group that
// counts every task of the service. Nothing else makes or keeps any of them.
//
// The run task of Svc builds it and drives its start-up steps in order; its accessors may be
// read from any task afterwards. Shutdown runs once, on the run task or, when the run task
// ended early, on main's; the last task of the group has ended (or the deadline passed) when it
// returns.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "errortypes/errortypes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "api/services.hpp"
#include "service/options.hpp"
#include "settings/settings.hpp"
#include "settings/timings.hpp"
#include "tasks/task_group.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::service {

class ServerTask;

class App {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds the root in the order of the start-up: the task group, the locations of the mode,
  // the logger (from here on log lines reach the log file), the line "main: Service starting",
  // the deployment settings beside the executable, the durations of the mode, then the objects
  // made of them. Throws when the executable's folder cannot be found.
  explicit App(const Options& options);
  // Shuts down (kShutdownWait) unless Shutdown has run.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // How long a shutdown waits for the tasks of the group at most.
  static constexpr auto kShutdownWait = std::chrono::seconds(10);

  // Runs task as a task of the group under the failure handler panicMessage.
  void Spawn(const char* panicMessage, std::function<void()> task);
  // Starts the self-test as a task of the group.
  void StartSelfTest();
  // Installs every route of the control API on the root's router (once, before Serve).
  void RegisterRoutes();
  // Starts the HTTP server on 127.0.0.1:14245 on a thread of its own, serving the router; a
  // server that cannot listen logs "main: Server error" and its thread ends.
  void Serve();

  // The shutdown, once. When the server was started: a graceful server shutdown bounded by
  // 1 s, then the server closed; 250 ms later every profile is stopped (notify set) and Tor is
  // stopped, and 750 ms after that the run files left are removed. In any case every task of
  // the group is then asked to stop and waited for until deadline. Returns whether none was
  // left running.
  bool Shutdown(Clock::time_point deadline);

  const std::shared_ptr<tasks::TaskGroup>& Tasks() const { return tasks_; }
  const utils::Locations& Locations() const { return locations_; }
  const settings::Deployment& Deployment() const { return *deployment_; }
  const settings::Timings& Timings() const { return timings_; }
  // The bundle handed to the route groups (and to the watchers).
  api::Services& Services() const { return *services_; }

 private:
  // Members are made in the order of declaration, which is the order of the start-up.
  const std::shared_ptr<tasks::TaskGroup> tasks_;
  const utils::Locations locations_;
  const std::shared_ptr<const settings::Deployment> deployment_;
  const settings::Timings timings_;
  const std::shared_ptr<api::Services> services_;
  const std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();

  std::mutex mutex_;
  std::shared_ptr<http::Server> server_;
  std::unique_ptr<ServerTask> serverTask_;
  bool shutDown_ = false;
  bool idle_ = false;
};

}  // namespace vpnombrix::service
