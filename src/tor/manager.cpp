#include "tor/manager.hpp"

#include <condition_variable>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/process.hpp"
#include "tor/errors.hpp"
#include "tor/thread_state.hpp"
#include "utils/bounded_queue.hpp"

namespace vpnombrix::tor {
namespace {

using Clock = std::chrono::steady_clock;

// Capacity of a run's queue of output lines.
constexpr std::size_t kQueueLines = 100;
// Size of each reader's line buffer: longer lines arrive in pieces of this size.
constexpr std::size_t kLineBuffer = 4096;
// The clean-up of a run that ends within this time after its start waits this long first.
constexpr auto kHoldBack = std::chrono::seconds(1);

void publish(std::string type, event::Payload data = {}) {
  event::Event e;
  e.Type = std::move(type);
  e.Data = std::move(data);
  e.Init();
}

}  // namespace

struct TorManager::Run {
  Clock::time_point start;
  // Set once the process has started; the exit watcher reaps it.
  std::shared_ptr<platform::Child> child;
  // From the run's registration until its exit has been handled or its launch failed
  // (manager's mutex_): while a run is live, a start keeps it.
  bool live = true;
  // The process has started and its exit has not yet been handled (manager's mutex_).
  bool running = false;
  // A stop was asked for this run (manager's mutex_).
  bool stop = false;
  // The output lines of one run, from the two readers to the pump; closed once the pump has
  // ended, so a reader never waits for a pump that is gone.
  utils::BoundedQueue<std::string> queue{kQueueLines, /*producers=*/2};

  std::mutex mutex;
  std::condition_variable changed;
  bool pumpDone = false;
  bool exited = false;
};

event::Json OutputData::ToJson() const {
  return event::Json{{"id", Id}, {"output", Output}};
}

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

std::shared_ptr<TorManager> TorManager::New(ManagerOptions options) {
  return std::shared_ptr<TorManager>(new TorManager(std::move(options)));
}

TorManager::~TorManager() {
  for (const auto& proxy : proxies_) proxy->Close();
  for (auto& thread : proxyThreads_) {
    if (thread.joinable()) thread.join();
  }
}

template <typename Fn>
void TorManager::spawn(Fn fn) {
  // The count is taken before the thread starts, so WaitForTasks never misses a task.
  auto tasks = tasks_;
  tasks->Begin();
  try {
    std::thread([self = shared_from_this(), tasks, fn = std::move(fn)]() mutable {
      {
        auto task = std::move(fn);
        logger::Guarded("tor: Panic", task);
      }
      // The task lets go of the manager and its run before it counts itself out, so the
      // manager never ends on this detached thread while its owner thinks every task is over.
      self.reset();
      tasks->End();
    }).detach();
  } catch (...) {
    tasks->End();
    throw;
  }
}

bool TorManager::WaitForTasks(std::chrono::milliseconds wait) const {
  return tasks_->Wait(wait);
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
  auto child = platform::Child::Start(options_.executable.string(), {}, processOptions);
  if (!child) {
    {
      std::lock_guard lock(mutex_);
      run->live = false;
    }
    clearStatus(run->start);
    return errortypes::Fail(std::make_shared<ExecError>("tor: Failed to start tor",
                                                        errortypes::PlainCause(child.error())));
  }
  {
    std::lock_guard lock(mutex_);
    run->child = std::shared_ptr<platform::Child>(std::move(*child));
    run->running = true;
    // A stop that came while the process was being launched could not kill it yet.
    if (run->stop) (void)run->child->Kill();
  }
  spawn([this, run] { readOutput(run, true); });
  spawn([this, run] { readOutput(run, false); });
  spawn([this, run] { pump(run); });
  spawn([this, run] { watchExit(run); });
  if (timeout) spawn([this, run] { watchTimeout(run); });
  return {};
}

void TorManager::readOutput(const std::shared_ptr<Run>& run, bool standardOutput) {
  auto stream = standardOutput ? platform::Child::Stream::Output : platform::Child::Stream::Error;
  const std::error_code failure =
      platform::ReadLines(*run->child, stream, kLineBuffer,
                          [&](std::string_view line) { run->queue.Push(std::string(line)); });
  if (failure) {
    auto error = std::make_shared<ReadError>(
        standardOutput ? "tor: Failed to read stdout" : "tor: Failed to read stderr",
        errortypes::PlainCause(failure));
    logger::Error(standardOutput ? "tor: Stdout error" : "tor: Stderr error",
                  {{"error", errortypes::ErrorPtr(error)}});
  }
  run->queue.Finish();
}

void TorManager::pump(const std::shared_ptr<Run>& run) {
  struct Done {
    const std::shared_ptr<Run>& run;
    ~Done() {
      run->queue.Close();
      std::lock_guard lock(run->mutex);
      run->pumpDone = true;
      run->changed.notify_all();
    }
  } done{run};
  // Ends once both readers have finished and every line they read has been handled.
  while (auto line = run->queue.Next()) parseLine(*line);
}

void TorManager::watchExit(const std::shared_ptr<Run>& run) {
  run->child->Wait();
  {
    std::unique_lock lock(run->mutex);
    run->changed.wait(lock, [&] { return run->pumpDone; });
  }
  bool stopped;
  {
    std::lock_guard lock(mutex_);
    run->running = false;
    run->live = false;
    stopped = run->stop;
  }
  {
    std::lock_guard lock(run->mutex);
    run->exited = true;
    run->changed.notify_all();
  }
  if (!stopped) logger::Error("tor: Unexpected proxy exit 2");
  clearStatus(run->start);
}

void TorManager::watchTimeout(const std::shared_ptr<Run>& run) {
  {
    std::unique_lock lock(run->mutex);
    if (run->changed.wait_for(lock, options_.startTimeout, [&] { return run->exited; })) return;
  }
  {
    std::lock_guard lock(mutex_);
    if (status_ == kConnected || !run->running) return;
    run->child->Kill();
  }
  publish("timeout_error", std::shared_ptr<const event::JsonSource>(shared_from_this()));
}

void TorManager::parseLine(const std::string& line) {
  publish("output", OutputData{"", line}.ToJson());
  if (line.find(kReadyLine) != std::string::npos) {
    setStatus(kConnected);
    update();
  }
}

void TorManager::update() {
  publish("update", std::shared_ptr<const event::JsonSource>(shared_from_this()));
  publish(Status() == kConnected ? "connected" : "disconnected");
}

void TorManager::clearStatus(Clock::time_point start) {
  spawn([this, start] {
    if (Clock::now() - start < kHoldBack) std::this_thread::sleep_for(kHoldBack);
    setStatus(kDisconnected);
    update();
    logger::Info("tor: Disconnected");
  });
}

errortypes::Result<> TorManager::Stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = cmd_;
    if (!run || (!run->child && !run->live)) return {};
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
  std::error_code failure;
  {
    std::lock_guard lock(mutex_);
    // A process whose exit was already handled cannot be killed any more; one still being
    // launched is killed by its start as soon as it runs.
    alive = run->running;
    launching = run->live && !run->child;
    if (alive) failure = run->child->Kill();
  }
  if (launching) return {};
  if (!alive || failure) {
    auto cause = alive ? errortypes::PlainCause(failure)
                       : errortypes::PlainCause("os: process already finished");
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
