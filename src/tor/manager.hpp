#pragma once
// The Tor process manager: starts Tor (shipped beside the service) without arguments, forwards
// every line it prints as an "output" event, recognises the line that means Tor is usable,
// announces its status ("update" with {"status": ...}, then "connected" or "disconnected"),
// kills it on request or when it is not usable in time ("timeout_error", always before the
// clean-up's "update" and "disconnected"), and cleans up after it. Its first Init starts the two
// local proxies into Tor's SOCKS port, which then serve for the manager's life.
//
// One manager per process, reused for every run. Status, the stop mark, the newest run and the
// proxies are guarded by mutex_, held only for the access, never while waiting for the process
// or publishing. Tor runs as a supervised program (supervise/program.hpp): each run has its own
// tasks (two output readers, the output pump, the exit watcher, an optional timeout watcher, and
// the clean-up) in the owner's task group, and they hold the manager by shared pointer. What
// stays here are Tor's own rules: the ready line, the stop mark, and at most one live run: a Start
// while a run is live and not being stopped keeps that run (Tor's one SOCKS port could not serve a
// second Tor, and a second process would be out of every stop's reach) and announces its state when
// it is already connected.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "event/event.hpp"
#include "settings/timings.hpp"
#include "supervise/status.hpp"
#include "tasks/task_group.hpp"
#include "tor/proxy.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::tor {

using supervise::kConnected;
using supervise::kConnecting;
using supervise::kDisconnected;
using supervise::kDisconnecting;

// The line of Tor's output that means Tor is usable.
inline constexpr std::string_view kReadyLine = "Tor has successfully opened a circuit";

struct ManagerOptions {
  std::filesystem::path executable;
  std::filesystem::path workingDir;
  // Tor's SOCKS port and the two proxies' listeners.
  std::string socksAddress = "127.0.0.1:9050";
  std::string httpProxyAddress = "127.0.0.1:14243";
  std::string httpsProxyAddress = "127.0.0.1:14244";
  // How long a start with the timeout waits for the ready line.
  std::chrono::milliseconds startTimeout{std::chrono::seconds(120)};
  ProxyOptions proxy;
};

// The options of the service: Tor in (tools folder)/tor, the rest from timings.
ManagerOptions OptionsFor(const utils::Locations& locations, const settings::Timings& timings);

// The data of an "output" event: one line of Tor's output, with an empty Id.
using OutputData = supervise::OutputData;

class TorManager : public event::JsonSource, public std::enable_shared_from_this<TorManager> {
 public:
  // Every task of the manager runs in tasks (the owner waits for them there).
  static std::shared_ptr<TorManager> New(ManagerOptions options,
                                         std::shared_ptr<tasks::TaskGroup> tasks);
  // Closes the proxies and waits for their loops.
  ~TorManager() override;

  // Starts the two proxies once (a failed attempt is retried by the next call).
  void Init();
  // Launches Tor; with timeout, kills it when it is not usable within the start timeout. While
  // a run is live and no stop was asked for it, that run is kept instead.
  [[nodiscard]] errortypes::Result<> Start(bool timeout);
  // Kills the live Tor (one still being launched is killed once it has started); nothing when
  // Tor never ran.
  [[nodiscard]] errortypes::Result<> Stop();

  std::string Status() const;
  // {"status": ...}
  event::Json ToJson() const override;

  // The proxies' ports (0 while not started).
  unsigned short HttpProxyPort() const;
  unsigned short HttpsProxyPort() const;

 private:
  struct Run;

  TorManager(ManagerOptions options, std::shared_ptr<tasks::TaskGroup> tasks)
      : options_(std::move(options)), tasks_(std::move(tasks)) {}

  void parseLine(const std::string& line);
  void update();
  void clearStatus(std::chrono::steady_clock::time_point start);
  void setStatus(std::string_view status);
  // The rules of a run's end: after its exit, and once its time limit has passed.
  void exited(const std::shared_ptr<Run>& run);
  void timeLimitPassed(const std::shared_ptr<Run>& run);

  const ManagerOptions options_;
  const std::shared_ptr<tasks::TaskGroup> tasks_;

  mutable std::mutex mutex_;
  std::string status_;
  // The newest run; its stop mark lives with it, so it never carries over to a later run.
  std::shared_ptr<Run> cmd_;
  bool proxyRunning_ = false;
  std::vector<std::shared_ptr<Server>> proxies_;
  std::vector<std::thread> proxyThreads_;
};

}  // namespace vpnombrix::tor
