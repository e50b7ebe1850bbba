#include "service/svc.hpp"

#include <charconv>
#include <thread>

#include "auth/auth.hpp"
#include "handlers/register.hpp"
#include "handlers/server.hpp"
#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/signals.hpp"
#include "platform/system.hpp"
#include "settings/settings.hpp"
#include "settings/version.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::service {

handlers::LastState lastState;
std::atomic<bool> killswitchEnabled{false};

namespace {

struct MainErrorTag;
// A failure that ends run.
using MainError = errortypes::ErrorKind<MainErrorTag>;

// Shutdown: the server gets kServerGrace to finish open requests, then the profiles are
// stopped kBeforeProfiles later, and run returns kAfterProfiles after that.
constexpr auto kServerGrace = std::chrono::seconds(1);
constexpr auto kBeforeProfiles = std::chrono::milliseconds(250);
constexpr auto kAfterProfiles = std::chrono::milliseconds(750);

// Test-only: shortens the server's read and write timeouts so that tests of stalled clients
// finish quickly. Read in development mode only; a release service never changes them.
constexpr const char* kTestTimeoutVariable = "VPNOMBRIX_TEST_HTTP_TIMEOUT_MS";

handlers::ServerOptions serverOptions() {
  handlers::ServerOptions options;  // 127.0.0.1:14245, 30 s, 4096-byte headers.
  if (!Development) return options;
  auto text = platform::GetEnv(kTestTimeoutVariable);
  if (!text) return options;
  long ms = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec == std::errc() && end == text->data() + text->size() && ms > 0) {
    options.readTimeout = options.writeTimeout = std::chrono::milliseconds(ms);
    logger::Info("main: Test timeouts in effect", {{"timeout_ms", ms}});
  }
  return options;
}

std::string messageOf(const errortypes::ErrorPtr& error) {
  if (auto* family = dynamic_cast<const errortypes::StackError*>(error.get())) {
    return family->GetMessage();
  }
  return error->what();
}

void startTask(const char* failureMessage, std::function<void()> task) {
  std::thread([failureMessage, task = std::move(task)] {
    logger::Guarded(failureMessage, task);
  }).detach();
}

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
  logger::Init();
  logger::Info("main: Service starting", {{"version", kServiceVersion}});
  settings::Set(settings::Load(settings::DefaultPath()));

  startTask("main: Panic", testThings);

  try {
    if (auto error = auth::Init()) {
      logger::Error("main: Failed to init auth", {{"error", error}});
      throw MainError(messageOf(error), error);
    }

    handlers::Router router;
    handlers::Register(router, lastState, killswitchEnabled);

    if (hooks_.startWatch) hooks_.startWatch();

    // Subscribed before the server starts, so that a signal sent as soon as the port answers
    // is not missed.
    platform::SignalSubscription signals(2);
    auto options = serverOptions();
    options.quick = [&router](const handlers::Context& ctx) { return router.Quick(ctx); };
    handlers::Server server(std::move(options),
                            [&router](handlers::Context& ctx) { router.Serve(ctx); });
    {
      std::lock_guard lock(mutex_);
      serving_ = true;
    }
    std::thread serverTask([&server] {
      try {
        if (auto error = server.ListenAndServe()) {
          logger::Error("main: Server error", {{"error", error}});
        }
      } catch (...) {
      }
    });

    auto signal = signals.Wait();
    logger::Info("main: Shutting down",
                 {{"signal", signal == platform::Signal::Interrupt ? "interrupt" : "terminate"}});
    auto deadline = std::chrono::steady_clock::now() + kServerGrace;
    try {
      (void)server.Shutdown(deadline);
    } catch (...) {
    }
    try {
      server.Close();
    } catch (...) {
    }
    serverTask.join();

    std::this_thread::sleep_for(kBeforeProfiles);
    logger::Info("main: Stopping profiles");
    if (hooks_.stopAllProfiles) hooks_.stopAllProfiles();
    std::this_thread::sleep_for(kAfterProfiles);
    logger::Info("main: Service stopped");
  } catch (...) {
    logger::LogPanic("main: Panic", std::current_exception());
    throw;
  }
}

}  // namespace vpnombrix::service
