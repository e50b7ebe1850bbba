#include "service/svc.hpp"

#include <thread>

#include "auth/auth.hpp"
#include "handlers/access.hpp"
#include "handlers/register.hpp"
#include "handlers/routes.hpp"
#include "handlers/server.hpp"
#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/signals.hpp"
#include "platform/system.hpp"
#include "profile/environment.hpp"
#include "profile/run_files.hpp"
#include "settings/settings.hpp"
#include "settings/version.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::service {

namespace {

struct MainErrorTag;
// A failure that ends run.
using MainError = errortypes::ErrorKind<MainErrorTag>;

// Shutdown: the server gets kServerGrace to finish open requests, then the profiles are
// stopped kBeforeProfiles later, and run returns kAfterProfiles after that.
constexpr auto kServerGrace = std::chrono::seconds(1);
constexpr auto kBeforeProfiles = std::chrono::milliseconds(250);
constexpr auto kAfterProfiles = std::chrono::milliseconds(750);

void startTask(const char* failureMessage, std::function<void()> task) {
  std::thread([failureMessage, task = std::move(task)] {
    logger::Guarded(failureMessage, task);
  }).detach();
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

// The HTTP server on its own thread. Whatever way the scope that owns it is left, the server is
// closed and the thread joined, so no joinable thread is ever destroyed.
class ServerTask {
 public:
  explicit ServerTask(std::shared_ptr<handlers::Server> server)
      : server_(std::move(server)), thread_([server = server_] {
          logger::Guarded("main: Server Panic", [&] {
            auto stopped = server->ListenAndServe();
            logger::Error("main: Server error", {{"error", stopped}});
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
  std::shared_ptr<handlers::Server> server_;
  std::thread thread_;
};

}  // namespace

Svc::Svc(Options options, LifecycleHooks hooks) : options_(options), hooks_(std::move(hooks)) {}

std::error_code Svc::Start() {
  std::thread([this] { run(); }).detach();
  return {};
}

std::error_code Svc::Stop() {
  return {};
}

void Svc::WaitForShutdown(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!serving_) return;
  done_.wait_for(lock, limit, [&] { return finished_; });
}

void Svc::run() {
  logger::Guarded("main: Run Panic", [&] { runSteps(); });
  std::lock_guard lock(mutex_);
  finished_ = true;
  done_.notify_all();
}

void Svc::runSteps() {
  if (hooks_.profileWatcher) startTask("main: Profile Watcher Panic", hooks_.profileWatcher);

  Development = options_.dev;
  auto locations = utils::Locations::Make(options_.dev);
  utils::SetLocations(locations);
  logger::Init();
  logger::Info("main: Service starting", {{"version", kServiceVersion}});
  auto deployment = std::make_shared<const settings::Deployment>(
      settings::Load(settings::DefaultPath()));
  settings::Set(*deployment);

  startTask("main: Panic", [deployment] { testThings(*deployment); });
  // A process that did not end in order leaves the files of its runs behind, the credentials
  // among them.
  profile::RemoveRunFiles(locations);

  try {
    if (auto ready = auth::Init(locations); !ready) {
      logger::Error("main: Failed to init auth", {{"error", ready.error()}});
      throw MainError(errortypes::MessageOf(*ready.error()), ready.error());
    }

    // Every start of a profile runs the self-test beside it. The profiles' and Tor's tasks run
    // in one group.
    auto services = handlers::Services::New(
        locations, timingsFor(options_.dev), deployment,
        {.SelfTest = [deployment] { testThings(*deployment); }, .tasks = tasks::TaskGroup::Make()});
    // Shared with every request task through the server's handler: a task still running after
    // run has returned finds the router and the services alive.
    auto router = std::make_shared<handlers::Router>();
    handlers::Register(*router, *services);

    if (hooks_.startWatch) hooks_.startWatch();

    // Subscribed before the server starts, so that a signal sent as soon as the port answers
    // is not missed.
    platform::SignalSubscription signals(2);
    handlers::ServerOptions options;  // 127.0.0.1:14245, 4096-byte headers.
    options.readTimeout = services->Timings().httpRead;
    options.writeTimeout = services->Timings().httpWrite;
    handlers::PlanRequests(options, router);
    options.admit = handlers::Authorized;
    auto server = std::make_shared<handlers::Server>(
        std::move(options), [router](handlers::Context& ctx) { router->Serve(ctx); });
    {
      std::lock_guard lock(mutex_);
      serving_ = true;
    }
    ServerTask serverTask(server);

    auto signal = signals.Wait();
    logger::Info("main: Shutting down",
                 {{"signal", signal == platform::Signal::Interrupt ? "interrupt" : "terminate"}});
    auto deadline = std::chrono::steady_clock::now() + kServerGrace;
    // The outcome of the graceful part does not matter: whatever is left is closed next.
    logger::Guarded("main: Server Shutdown Panic", [&] { (void)server->Shutdown(deadline); });
    serverTask.Stop();
    if (!server->WaitForTasks(deadline)) {
      logger::Warning("main: Request tasks still running after the grace period");
    }

    std::this_thread::sleep_for(kBeforeProfiles);
    logger::Info("main: Stopping profiles");
    handlers::StopAllProfiles(*services->Profiles());
    // Tor is a process of its own: it would outlive the service and keep its port.
    logger::Guarded("main: Panic", [&] { (void)services->torManager->Stop(); });
    std::this_thread::sleep_for(kAfterProfiles);
    profile::RemoveRunFiles(locations);
    logger::Info("main: Service stopped");
  } catch (...) {
    logger::LogPanic("main: Panic", std::current_exception());
    throw;
  }
}

}  // namespace vpnombrix::service
