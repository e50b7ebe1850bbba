#include "service/svc.hpp"

#include "auth/auth.hpp"
#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "profile/run_files.hpp"

namespace vpnombrix::service {

namespace {

struct MainErrorTag;
// A failure that ends run.
using MainError = errortypes::ErrorKind<MainErrorTag>;

// How often the wait for a signal looks whether Finish asked run to end.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

const char* signalName(std::optional<platform::Signal> signal) {
  if (!signal) return "stop";
  return *signal == platform::Signal::Interrupt ? "interrupt" : "terminate";
}

}  // namespace

Svc::Svc(Options options, LifecycleHooks hooks) : options_(options), hooks_(std::move(hooks)) {}

Svc::~Svc() {
  Finish();
}

std::error_code Svc::Start() {
  if (!run_.joinable()) run_ = std::thread([this] { run(); });
  return {};
}

std::error_code Svc::Stop() {
  return {};
}

bool Svc::Finish() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return *finished_;
    stopRequested_ = true;
  }
  if (run_.joinable()) run_.join();
  // Run has returned: the root is main's alone now. A run that ended before serving (or never
  // started) left the shutdown to here.
  bool idle = !app_ || app_->Shutdown(App::Clock::now() + App::kShutdownWait);
  std::lock_guard lock(mutex_);
  finished_ = idle;
  return idle;
}

bool Svc::stopRequested() {
  std::lock_guard lock(mutex_);
  return stopRequested_;
}

std::optional<platform::Signal> Svc::waitForEnd(platform::SignalSubscription& signals) {
  for (;;) {
    if (auto signal = signals.WaitFor(kStopPoll)) return signal;
    // A signal is handed to every subscription at once: one that ended the wrapper's Run, and
    // so made Finish ask for the end, is already queued here and looked at first.
    if (stopRequested()) return signals.WaitFor(std::chrono::milliseconds(0));
  }
}

void Svc::run() {
  logger::Guarded("main: Run Panic", [&] { runSteps(); });
}

void Svc::runSteps() {
  app_ = std::make_unique<App>(options_);
  App& app = *app_;
  if (hooks_.profileWatcher) {
    app.Spawn("main: Profile Watcher Panic", [&app, watch = hooks_.profileWatcher] { watch(app); });
  }
  app.StartSelfTest();
  // A process that did not end in order leaves the files of its runs behind, the credentials
  // among them.
  profile::RemoveRunFiles(app.Locations());

  try {
    if (auto ready = auth::Init(app.Locations()); !ready) {
      logger::Error("main: Failed to init auth", {{"error", ready.error()}});
      throw MainError(errortypes::MessageOf(*ready.error()), ready.error());
    }
    app.RegisterRoutes();
    if (hooks_.startWatch) hooks_.startWatch(app);

    // Subscribed before the server starts, so that a signal sent as soon as the port answers
    // is not missed.
    platform::SignalSubscription signals(2);
    app.Serve();

    auto signal = waitForEnd(signals);
    logger::Info("main: Shutting down", {{"signal", signalName(signal)}});
    app.Shutdown(App::Clock::now() + App::kShutdownWait);
  } catch (...) {
    logger::LogPanic("main: Panic", std::current_exception());
    throw;
  }
}

}  // namespace vpnombrix::service
