#include "tor/manager.hpp"

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "supervise/program.hpp"
#include "tor/errors.hpp"
#include "tor/thread_state.hpp"

namespace vpnombrix::tor {
namespace {

using Clock = std::chrono::steady_clock;
using event::Publish;

// The clean-up of a run that ends within this time after its start waits this long first.
constexpr auto kHoldBack = std::chrono::milliseconds(std::chrono::seconds(1));

const supervise::Texts kTexts{.panic = "tor: Panic",
                              .readStdout = "tor: Failed to read stdout",
                              .readStderr = "tor: Failed to read stderr",
                              .stdoutError = "tor: Stdout error",
                              .stderrError = "tor: Stderr error",
                              .readError = supervise::MakeError<ReadError>};

}  // namespace

struct TorManager::Run {
  Clock::time_point start;
  // Set once the process has started (manager's mutex_).
  std::shared_ptr<supervise::Program> program;
  // From the run's registration until its exit has been handled or its launch failed
  // (manager's mutex_): while a run is live, a start keeps it.
  bool live = true;
  // A stop was asked for this run (manager's mutex_).
  bool stop = false;
  // The start timeout is killing the process and announcing it (manager's mutex_): the clean-up
  // of its exit, with its "update" and "disconnected", comes after "timeout_error".
  bool timingOut = false;
  // The exit was handled while timingOut: the timeout watcher runs the clean-up (mutex_).
  bool cleanUpAfterTimeout = false;
};

ManagerOptions OptionsFor(const utils::Locations& locations, const settings::Timings& timings) {
  ManagerOptions options;
  options.workingDir = locations.ToolsDir() / "tor";
  options.executable = options.workingDir / "tor.exe";
  options.socksAddress = timings.torSocksAddress;
  options.httpProxyAddress = timings.torHttpProxyAddress;
  options.httpsProxyAddress = timings.torHttpsProxyAddress;
  options.startTimeout = timings.torStart;
  options.proxy.limits.request = timings.torProxyRequest;
  options.proxy.limits.idle = timings.torProxyIdle;
  options.proxy.limits.body = timings.torProxyBodyLimit;
  options.proxy.notFoundPage = NotFoundPageOf(locations.Root());
  return options;
}

std::shared_ptr<TorManager> TorManager::New(ManagerOptions options,
                                            std::shared_ptr<tasks::TaskGroup> tasks) {
  return std::shared_ptr<TorManager>(new TorManager(std::move(options), std::move(tasks)));
}

TorManager::~TorManager() {
  for (const auto& proxy : proxies_) proxy->Close();
  for (auto& thread : proxyThreads_) {
    if (thread.joinable()) thread.join();
  }
}

void TorManager::Init() {
  // The proxies' key and TLS setup run on the caller's thread (a request worker).
  ThreadStateRelease release;
  std::lock_guard lock(mutex_);
  if (proxyRunning_) return;
  auto serveOn = [&](std::shared_ptr<Server> server) {
    proxies_.push_back(server);
    proxyThreads_.emplace_back(
        [server] { logger::Guarded("tor: Panic", [&] { server->ListenAndServe(""); }); });
  };
  // One budget for both proxies: together they hold at most that much at once.
  auto proxyOptions = options_.proxy;
  if (!proxyOptions.memory) proxyOptions.memory = std::make_shared<MemoryBudget>(kProxyMemory);
  auto http = NewHTTPServer(options_.httpProxyAddress, options_.socksAddress, proxyOptions);
  if (!http) {
    logger::Error("TorProxy: HTTP start error", {{"error", http.error()}});
    return;
  }
  serveOn(*http);
  auto https = NewHTTPSServer(options_.httpsProxyAddress, options_.socksAddress, proxyOptions);
  if (!https) {
    logger::Error("TorProxy: HTTPS start error", {{"error", https.error()}});
    return;
  }
  serveOn(*https);
  proxyRunning_ = true;
}

errortypes::Result<> TorManager::Start(bool timeout) {
  auto run = std::make_shared<Run>();
  run->start = Clock::now();
  bool keptConnected = false;
  {
    std::lock_guard lock(mutex_);
    // Checked and registered in one step, so that two starts never both launch.
    if (cmd_ && cmd_->live && !cmd_->stop) {
      run.reset();
      keptConnected = status_ == kConnected;
    } else {
      status_ = kConnecting;
      cmd_ = run;
    }
  }
  if (!run) {
    // The ready line of the live run will not come again: its state is announced now. One
    // still connecting announces itself when it is ready (or its start timeout ends it).
    logger::Info("tor: Already running");
    if (keptConnected) update();
    return {};
  }
  logger::Info("tor: Connecting");

  platform::ProcessOptions processOptions;
  processOptions.workingDir = options_.workingDir.string();
  auto program =
      supervise::Program::Launch(tasks_, kTexts, options_.executable.string(), {}, processOptions);
  if (!program) {
    {
      std::lock_guard lock(mutex_);
      run->live = false;
    }
    clearStatus(run->start);
    return errortypes::Fail(std::make_shared<ExecError>(
        "tor: Failed to start tor",
        errortypes::PlainCause(supervise::LaunchError::Of(program.error()).Code())));
  }
  {
    std::lock_guard lock(mutex_);
    run->program = *program;
    // A stop that came while the process was being launched could not kill it yet.
    if (run->stop) (void)run->program->Kill();
  }
  auto self = shared_from_this();
  (*program)->Supervise([self](const std::string& line) { self->parseLine(line); },
                        [self, run] { self->exited(run); });
  if (timeout) {
    (*program)->LimitTime(options_.startTimeout, [self, run] { self->timeLimitPassed(run); });
  }
  return {};
}

void TorManager::exited(const std::shared_ptr<Run>& run) {
  bool stopped;
  bool deferred;
  {
    std::lock_guard lock(mutex_);
    run->live = false;
    stopped = run->stop;
    deferred = run->cleanUpAfterTimeout = run->timingOut;
  }
  if (!stopped) logger::Error("tor: Unexpected proxy exit 2");
  if (!deferred) clearStatus(run->start);
}

void TorManager::timeLimitPassed(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lock(mutex_);
    if (status_ == kConnected || !run->program->Running()) return;
    run->timingOut = true;
    (void)run->program->Kill();
  }
  // The exit that the kill brings is cleaned up only once "timeout_error" is out (here, when
  // the exit watcher was quicker), whether or not the publication succeeded.
  auto announced = [&] {
    bool cleanUp;
    {
      std::lock_guard lock(mutex_);
      run->timingOut = false;
      cleanUp = run->cleanUpAfterTimeout;
    }
    if (cleanUp) clearStatus(run->start);
  };
  try {
    Publish("timeout_error", std::shared_ptr<const event::JsonSource>(shared_from_this()));
  } catch (...) {
    announced();
    throw;
  }
  announced();
}

void TorManager::parseLine(const std::string& line) {
  Publish("output", OutputData{"", line}.ToJson());
  if (line.find(kReadyLine) != std::string::npos) {
    setStatus(kConnected);
    update();
  }
}

void TorManager::update() {
  Publish("update", std::shared_ptr<const event::JsonSource>(shared_from_this()));
  Publish(Status() == kConnected ? "connected" : "disconnected");
}

void TorManager::clearStatus(Clock::time_point start) {
  supervise::CleanUpAfter(*tasks_, kTexts.panic, start, kHoldBack, [self = shared_from_this()] {
    self->setStatus(kDisconnected);
    self->update();
    logger::Info("tor: Disconnected");
  });
}

errortypes::Result<> TorManager::Stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = cmd_;
    if (!run || (!run->program && !run->live)) return {};
  }
  logger::Info("tor: Disconnecting");
  {
    std::lock_guard lock(mutex_);
    run->stop = true;
    status_ = kDisconnecting;
  }
  update();
  bool alive;
  bool launching;
  errortypes::Result<> killed;
  {
    std::lock_guard lock(mutex_);
    // A process whose exit was already handled cannot be killed any more; one still being
    // launched is killed by its start as soon as it runs.
    alive = run->program && run->program->Running();
    launching = run->live && !run->program;
    if (alive) killed = run->program->Kill();
  }
  if (launching) return {};
  if (!alive || !killed) {
    auto cause = alive ? killed.error() : errortypes::PlainCause("os: process already finished");
    return errortypes::Fail(std::make_shared<ExecError>("tor: Failed to stop tor", cause));
  }
  return {};
}

void TorManager::setStatus(std::string_view status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

std::string TorManager::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

event::Json TorManager::ToJson() const {
  return event::Json{{"status", Status()}};
}

unsigned short TorManager::HttpProxyPort() const {
  std::lock_guard lock(mutex_);
  for (const auto& proxy : proxies_) {
    if (!proxy->Tls()) return proxy->Port();
  }
  return 0;
}

unsigned short TorManager::HttpsProxyPort() const {
  std::lock_guard lock(mutex_);
  for (const auto& proxy : proxies_) {
    if (proxy->Tls()) return proxy->Port();
  }
  return 0;
}

}  // namespace vpnombrix::tor
