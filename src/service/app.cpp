#include "service/app.hpp"

#include <algorithm>
#include <thread>

#include "http/access.hpp"
#include "api/register.hpp"
#include "api/routes.hpp"
#include "killswitch/manager.hpp"
#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "provider/client.hpp"
#include "profile/environment.hpp"
#include "profile/run_files.hpp"
#include "service/selftest.hpp"
#include "settings/version.hpp"
#include "tor/manager.hpp"

namespace vpnombrix::service {

namespace {

// Shutdown: the server gets kServerGrace to finish open requests, then the profiles are
// stopped kBeforeProfiles later, and the run files are removed kAfterProfiles after that.
constexpr auto kServerGrace = std::chrono::seconds(1);
constexpr auto kBeforeProfiles = std::chrono::milliseconds(250);
constexpr auto kAfterProfiles = std::chrono::milliseconds(750);

// The locations of the mode, with the logger writing to their log files and the start-up line
// as its first.
utils::Locations startLogging(const Options& options) {
  auto locations = utils::Locations::Make(options.dev);
  logger::Init(locations);
  logger::Info("main: Service starting", {{"version", kServiceVersion}});
  return locations;
}

// The durations of this run: the defaults, or in development mode what the environment of a
// test asks for.
settings::Timings timingsFor(bool development) {
  if (!development) return {};
  std::vector<std::string> changed;
  auto timings = settings::Timings::FromDevelopmentEnvironment(&changed);
  for (const auto& variable : changed) {
    logger::Info("main: Test timings in effect", {{"variable", variable}});
  }
  return timings;
}

// Every process-wide object the route groups are handed, made of the root's values.
std::shared_ptr<api::Services> buildServices(
    const utils::Locations& locations, const settings::Timings& timings,
    const std::shared_ptr<const settings::Deployment>& deployment,
    const std::shared_ptr<tasks::TaskGroup>& tasks) {
  // Every start of a profile runs the self-test beside it; everything the profiles and Tor run
  // (a connected run's further DNS flushes among it) is a task of the group.
  auto profiles = profile::Profiles::New(
      locations,
      {.SelfTest = [deployment, tasks] { testThings(*deployment, *tasks); }, .tasks = tasks});
  // The kill switch enable request asks a client made for the call for the provider's servers.
  api::ServerAddressSource serverAddresses = [deployment, timings, tasks] {
    return provider::NewClient(*deployment, timings, tasks)->ServerIPs();
  };
  return api::Services::New({
      .locations = locations,
      .timings = timings,
      .deployment = deployment,
      .tasks = tasks,
      .profiles = std::move(profiles),
      .killswitch = std::make_shared<killswitch::Manager>(killswitch::ManagerPaths::For(locations)),
      .ombrixCli = provider::NewClient(*deployment, timings, tasks),
      .providerServerIPs = std::move(serverAddresses),
      .torManager = tor::TorManager::New(tor::OptionsFor(locations, timings), tasks),
  });
}

}  // namespace

// The HTTP server on its own thread. Stop (or the destructor) closes the server and joins the
// thread, so no joinable thread is ever destroyed.
class ServerTask {
 public:
  explicit ServerTask(std::shared_ptr<http::Server> server)
      : server_(std::move(server)), thread_([server = server_] {
          logger::Guarded("main: Server Panic", [&] {
            if (auto stopped = server->ListenAndServe(); !stopped) {
              logger::Error("main: Server error", {{"error", stopped.error()}});
            }
          });
        }) {}
  ~ServerTask() { Stop(); }
  ServerTask(const ServerTask&) = delete;
  ServerTask& operator=(const ServerTask&) = delete;

  // Closes the server at once and waits for its thread.
  void Stop() {
    if (!thread_.joinable()) return;
    logger::Guarded("main: Server Close Panic", [&] { server_->Close(); });
    thread_.join();
  }

 private:
  std::shared_ptr<http::Server> server_;
  std::thread thread_;
};

App::App(const Options& options)
    : tasks_(tasks::TaskGroup::Make()),
      locations_(startLogging(options)),
      deployment_(
          std::make_shared<const settings::Deployment>(settings::Load(settings::DefaultPath()))),
      timings_(timingsFor(options.dev)),
      services_(buildServices(locations_, timings_, deployment_, tasks_)) {}

App::~App() {
  Shutdown(Clock::now() + kShutdownWait);
}

void App::Spawn(const char* panicMessage, std::function<void()> task) {
  tasks_->Spawn(panicMessage, std::move(task));
}

void App::StartSelfTest() {
  Spawn("main: Panic",
        [deployment = deployment_, tasks = tasks_] { testThings(*deployment, *tasks); });
}

void App::RegisterRoutes() {
  api::Register(*router_, *services_);
}

void App::Serve() {
  http::ServerOptions options;  // 127.0.0.1:14245, 4096-byte headers.
  options.readTimeout = timings_.httpRead;
  options.writeTimeout = timings_.httpWrite;
  options.tasks.group = tasks_;
  api::PlanRequests(options, router_);
  options.admit = http::Authorized;
  // Every request task reaches the router (and through it the services) by the server's
  // handler, so a task still running finds them alive.
  auto server = std::make_shared<http::Server>(
      std::move(options), [router = router_](http::Context& ctx) { router->Serve(ctx); });
  std::lock_guard lock(mutex_);
  server_ = server;
  serverTask_ = std::make_unique<ServerTask>(std::move(server));
}

bool App::Shutdown(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (shutDown_) return idle_;
  shutDown_ = true;
  if (server_) {
    auto graceEnd = Clock::now() + kServerGrace;
    // The outcome of the graceful part does not matter: whatever is left is closed next.
    logger::Guarded("main: Server Shutdown Panic", [&] { (void)server_->Shutdown(graceEnd); });
    serverTask_->Stop();
    if (!server_->WaitForTasks(graceEnd)) {
      logger::Warning("main: Request tasks still running after the grace period");
    }

    std::this_thread::sleep_for(kBeforeProfiles);
    logger::Info("main: Stopping profiles");
    api::StopAllProfiles(*services_->Profiles());
    // Tor is a process of its own: it would outlive the service and keep its port.
    logger::Guarded("main: Panic", [&] { (void)services_->torManager->Stop(); });
    std::this_thread::sleep_for(kAfterProfiles);
    profile::RemoveRunFiles(locations_);
  }
  // Whatever still sleeps or waits for more work (the DNS re-flush, the self-test, the request
  // workers of the closed server) ends now.
  tasks_->RequestStop();
  idle_ = tasks_->Wait(deadline);
  if (!idle_) {
    logger::Warning("main: Tasks still running at the end of the shutdown",
                    {{"tasks", tasks_->Running()}});
  }
  if (server_) logger::Info("main: Service stopped");
  return idle_;
}

}  // namespace vpnombrix::service
