// The OpenVPN process of a profile's run: Start, Stop, StopParallel, the run's tasks (output
// readers, output pump, exit and timeout watchers), RestartProfiles and the clean-up of stray
// OpenVPN processes.

#include "profile/lifecycle.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "netreset/netreset.hpp"
#include "platform/process.hpp"
#include "profile/tasks.hpp"
#include "utils/bounded_queue.hpp"
#include "utils/text.hpp"

namespace vpnombrix::profile {
namespace {

using Clock = std::chrono::steady_clock;

// The readers hand on lines of at most this many bytes; a longer line arrives in pieces.
constexpr std::size_t kLineBuffer = 4096;
// Lines waiting between the readers and the pump.
constexpr std::size_t kQueueCapacity = 100;
// The readers: standard output and standard error.
constexpr std::size_t kStreams = 2;
// How often the wait for an unreachable server looks for a stop.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// A one-shot signal.
class Signal {
 public:
  void Set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return set_; });
  }
  // Whether the signal came within timeout.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Runs fn when the scope ends, however it ends.
template <typename Fn>
class Finally {
 public:
  explicit Finally(Fn fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  Fn fn_;
};

errortypes::ErrorPtr execError(std::string message, errortypes::ErrorPtr cause) {
  return std::make_shared<ExecError>(std::move(message), std::move(cause));
}

// The message of a failed launch: which pipe could not be made, or the launch itself.
std::string launchFailure(platform::Child::StartStep step) {
  switch (step) {
    case platform::Child::StartStep::OutputPipe:
      return "profile: Failed to get stdout";
    case platform::Child::StartStep::ErrorPipe:
      return "profile: Failed to get stderr";
    case platform::Child::StartStep::Launch:
      break;
  }
  return "profile: Failed to start openvpn";
}

// Pauses for pause, or less when the profile is marked stopped in the meantime.
void pauseUnlessStopped(const Profile& profile, std::chrono::milliseconds pause) {
  const auto end = Clock::now() + pause;
  while (Clock::now() < end) {
    if (profile.Read([](const Profile::Fields& f) { return f.stopped; })) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopPoll, end - Clock::now()));
  }
}

// taskkill and tasklist: run, log the output, report a failure on standard error only.
void runAndLog(std::string_view label, const std::string& program,
               const std::vector<std::string>& args) {
  const auto result = platform::Run(program, args);
  const std::string resolved = platform::LookPath(program).value_or(program);
  logger::Info(fmt::format("{} command output {} [{}]\n{}", label, resolved,
                           fmt::join(args, " "), result.output));
  decodeRu(result.output);
  if (!result.Succeeded()) {
    logger::ConsoleLine(fmt::format("{} command error {}", label, result.FailureText()));
  }
}

// Code page 866 from 0x80 on (the lower half is ASCII).
constexpr std::array<char16_t, 128> kCP866High{
    // 0x80: А to Я
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A,
    0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425,
    0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    // 0xA0: а to п
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A,
    0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    // 0xB0: shades and box drawing
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551,
    0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568,
    0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588,
    0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0: р to я
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A,
    0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
    // 0xF0
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E, 0x00B0, 0x2219, 0x00B7,
    0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0};

void appendUtf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

struct Profile::Run {
  explicit Run(std::unique_ptr<platform::Child> process) : child(std::move(process)) {}

  const std::unique_ptr<platform::Child> child;
  // From the launch until the exit watcher has seen the process end and the pump finish.
  std::atomic<bool> running{false};
  // The exit watcher has reaped the process: it can no longer be killed.
  std::atomic<bool> exited{false};
  // The output lines from the two readers to the pump. The pump ends only once both readers
  // have finished, so a line still on its way from one stream is never cut off by the end of
  // the other.
  utils::BoundedQueue<std::string> queue{kQueueCapacity, kStreams};
  Signal outputDone;
  // The exit watcher has finished its part (the timeout watcher's early end).
  Signal ended;
};

namespace {

// One reader task: the stream's lines onto the queue, then the reader's end.
void readOutput(const std::shared_ptr<Profile::Run>& run, platform::Child::Stream stream) {
  const bool isStdout = stream == platform::Child::Stream::Output;
  Finally finished([&] { run->queue.Finish(); });
  const std::error_code failure = platform::ReadLines(
      *run->child, stream, kLineBuffer,
      [&](std::string_view line) { run->queue.Push(std::string(line)); });
  if (failure) {
    auto error = std::make_shared<errortypes::ReadError>(
        isStdout ? "profile: Failed to read stdout" : "profile: Failed to read stderr",
        errortypes::PlainCause(failure));
    logger::Error(isStdout ? "profile: Stdout error" : "profile: Stderr error",
                  {{"error", errortypes::ErrorPtr(error)}});
  }
}

}  // namespace

errortypes::Result<> Profile::Start(bool timeout) {
  // The self-test beside the start; its outcome is not awaited.
  if (auto selfTest = registry_->Hooks().SelfTest) {
    try {
      detail::Spawn(registry_->Output(), std::move(selfTest), "profile: Test Things Panic");
    } catch (const std::system_error& e) {
      logger::Error("profile: Test Things Panic", {{"error", std::string(e.what())}});
    }
  }

  errortypes::Result<> result;
  logger::Guarded("profile: Start Panice", [&] {
    const auto start = Clock::now();
    Modify([](Fields& f) {
      f.remPaths.clear();
      f.Status = kConnecting;
    });
    beginRun();
    update();

    // Looking the identifier up and registering are one step, so that of concurrent starts of
    // one identifier each replaces exactly the one before it and stops it: no run is left
    // going unregistered, out of reach of every stop.
    if (auto replaced = registry_->Register(shared_from_this());
        replaced && replaced.get() != this) {
      logger::Debug("profile: exists!");
      (void)replaced->StopParallel();
    }
    logger::Info("profile: Connecting", {{"profile_id", Id()}});

    const std::string protocol = Modify([](Fields& f) {
      if (f.TestingProtocol.empty()) {
        f.TestingProtocol = f.PreferredProtocol == "auto" ? "udp" : f.PreferredProtocol;
      }
      if (f.TestingProtocol == "udp" && f.DataUDP.empty()) {
        f.TestingProtocol = "tcp";
      } else if (f.TestingProtocol == "tcp" && f.DataTCP.empty()) {
        f.TestingProtocol = "udp";
      }
      return f.TestingProtocol;
    });
    logger::Debugf("profile: Starting protocol {}", protocol);

    auto failed = [&](errortypes::ErrorPtr error) {
      clearStatus(start);
      result = errortypes::Fail(std::move(error));
    };
    auto config = write();
    if (!config) return failed(config.error());
    logger::Debugf("profile: config path {}", config->string());

    std::filesystem::path auth;
    if (Read([](const Fields& f) { return !f.Username.empty() || !f.Password.empty(); })) {
      auto written = writeAuth();
      if (!written) return failed(written.error());
      auth = *written;
    }
    update();
    if (auto block = writeBlock(); !block) return failed(block.error());

    const auto args = OpenVPNArgs(Get(), *config, auth);
    logger::Debugf("profile: args\n[{}]\n", fmt::join(args, " "));
    logger::Debugf("profile: rootdir `{}`", registry_->Locations().Root().string());
    result = attemptLoop(timeout, start, args);
  });
  return result;
}

errortypes::Result<> Profile::attemptLoop(bool timeout, Clock::time_point start,
                                          const std::vector<std::string>& args) {
  const auto& locations = registry_->Locations();
  const std::string program = platform::FoldProgramPathCase(getOpenvpnPath(locations).string());
  const platform::ProcessOptions options{.workingDir = getOpenvpnDir(locations).string()};

  // A stop before the launch: the run ends here.
  auto stopBeforeLaunch = [&]() -> errortypes::Result<> {
    detail::Publish(std::string(kDisconnecting));
    logger::Info("profile: Disconnecting", {{"profile_id", Id()}});
    Modify([](Fields& f) {
      f.stop = true;
      f.Status = kDisconnecting;
    });
    update();
    clearStatus(start);
    return {};
  };

  for (int attempt = 0;;) {
    if (Read([](const Fields& f) { return f.stopped; })) return stopBeforeLaunch();
    if (IsConnectable()) {
      if (auto killStray = registry_->Hooks().KillStray) killStray();
      std::unique_lock lock(launchLock_);
      if (Read([](const Fields& f) { return f.stopped; })) {
        lock.unlock();
        return stopBeforeLaunch();
      }
      auto failedStep = platform::Child::StartStep::Launch;
      auto child = platform::Child::Start(program, args, options, &failedStep);
      if (!child) {
        lock.unlock();
        auto error = execError(launchFailure(failedStep),
                               errortypes::PlainCause(program + ": " + child.error().message()));
        clearStatus(start);
        return errortypes::Fail(std::move(error));
      }
      auto run = std::make_shared<Run>(std::move(*child));
      run->running = true;
      run_ = run;
      lock.unlock();
      startRunTasks(run, timeout, start);
      return {};
    }
    ++attempt;
    detail::Publish("conattempt", event::Json(attempt));
    logger::Debugf("Network is down! Attempt #{}", attempt);
    pauseUnlessStopped(*this, registry_->Durations().attemptPause);
  }
}

void Profile::startRunTasks(const std::shared_ptr<Run>& run, bool timeout,
                            Clock::time_point start) {
  const auto& context = registry_->Output();
  auto self = shared_from_this();
  const std::string id = Id();

  detail::Spawn(context, [run] { readOutput(run, platform::Child::Stream::Output); });
  detail::Spawn(context, [run] { readOutput(run, platform::Child::Stream::Error); });
  detail::Spawn(context, [run, self] {
    Finally done([&] {
      // After a fault in the pump, a reader still pushing must not wait for a pump that has
      // gone.
      run->queue.Close();
      run->outputDone.Set();
    });
    while (auto line = run->queue.Next()) {
      logger::Debugf("OUTPUT RAW: {}", *line);
      self->parseLine(*line);
    }
  });
  detail::Spawn(context, [run, self, id, start] {
    run->child->Wait();
    run->exited = true;
    run->outputDone.Wait();
    run->running = false;
    if (!self->Read([](const Fields& f) { return f.stop; })) {
      logger::Error("profile: Unexpected profile exit 1", {{"profile_id", id}});
    }
    run->ended.Set();
    self->clearStatus(start);
  });
  if (timeout) {
    detail::Spawn(context, [run, self, limit = registry_->Durations().connectTimeout] {
      if (run->ended.WaitFor(limit)) return;
      if (self->Status() == kConnected || !run->running) return;
      detail::Publish(std::string(kDisconnected));
      (void)run->child->Kill();
      detail::Publish("timeout_error", detail::Live(self));
    });
  }
}

errortypes::Result<> Profile::Stop(bool notify) {
  return stopRun(notify, false);
}

errortypes::Result<> Profile::StopParallel() {
  return stopRun(false, true);
}

errortypes::Result<> Profile::stopRun(bool notify, bool parallel) {
  errortypes::Result<> result;
  logger::Guarded(parallel ? "profile: Stop Parallel" : "profile: Stop Panic", [&] {
    if (!parallel) detail::Publish(std::string(kDisconnecting));
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(launchLock_);
      run = run_;
      // Not launched yet: Start's wait for the server ends at its next look. A replaced
      // profile is stopped the same way, so that no unregistered run launches later.
      if (!run) Modify([](Fields& f) { f.stopped = true; });
    }
    if (!run) return;
    logger::Info(parallel ? "profile: Parallel disconnecting" : "profile: Disconnecting",
                 {{"profile_id", Id()}});
    Modify([](Fields& f) {
      f.stop = true;
      f.Status = kDisconnecting;
    });
    if (notify) update();
    errortypes::ErrorPtr cause;
    if (run->exited) {
      cause = errortypes::PlainCause(std::string("process already finished"));
    } else if (auto error = run->child->Kill()) {
      cause = errortypes::PlainCause(error);
    }
    if (cause) {
      result = errortypes::Fail(execError(parallel ? "profile: Parallel failed to stop openvpn"
                                                   : "profile: Failed to stop openvpn",
                                          std::move(cause)));
    }
  });
  return result;
}

errortypes::Result<> RestartProfiles(const std::shared_ptr<Profiles>& registry, bool resetNet) {
  std::lock_guard restart(registry->RestartLock());
  const auto snapshot = registry->GetProfiles();
  std::map<std::string, ProfilePtr> copies;
  for (const auto& [id, profile] : snapshot) {
    auto copy = profile->Copy(profile->Read([](const auto& f) { return f.ActualProtocol; }));
    if (copy) copies[copy->Id()] = copy;
    if (auto stopped = profile->Stop(true); !stopped) return stopped;
  }
  for (const auto& [id, profile] : snapshot) profile->Wait();

  const auto& durations = registry->Durations();
  std::this_thread::sleep_for(durations.restartPause);
  if (resetNet) {
    if (auto reset = registry->Hooks().ResetNetwork) reset();
    std::this_thread::sleep_for(durations.resetNetPause);
  }
  for (const auto& [id, copy] : copies) {
    if (!copy->Read([](const auto& f) { return f.Reconnect; })) continue;
    if (auto started = copy->Start(false); !started) return started;
  }
  return {};
}

void UseProcessLifecycle(const std::shared_ptr<Profiles>& registry, ProcessHooks hooks,
                         OutputDurations durations) {
  if (!hooks.KillStray) hooks.KillStray = killOpenVPN;
  if (!hooks.ResetNetwork) hooks.ResetNetwork = netreset::ResetNetworking;
  if (!hooks.ClearDNSCache) hooks.ClearDNSCache = Lifecycle::DefaultClearDNSCache();

  Lifecycle lifecycle;
  lifecycle.ClearDNSCache = hooks.ClearDNSCache;
  registry->SetHooks(std::move(hooks));
  lifecycle.Start = [](const ProfilePtr& profile, bool timeout) { return profile->Start(timeout); };
  lifecycle.Stop = [](const ProfilePtr& profile, bool notify) { return profile->Stop(notify); };
  // Weak: the registry holds its lifecycle.
  lifecycle.RestartProfiles = [weak = std::weak_ptr(registry)](bool resetNet) {
    auto live = weak.lock();
    if (!live) {
      return errortypes::Result<>(
          errortypes::Fail(execError("profile: No profiles to restart", nullptr)));
    }
    return RestartProfiles(live, resetNet);
  };
  SetLifecycle(registry, std::move(lifecycle), durations);
}

void killOpenVPN() {
  runAndLog("openvpnkill", "taskkill.exe", {"/F", "/IM", "openvpn.exe"});
  runAndLog("tasklist", "tasklist.exe", {});
}

std::string DecodeCP866(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else {
      appendUtf8(out, kCP866High[byte - 0x80]);
    }
  }
  return out;
}

void decodeRu(std::string_view b) {
  if (b.empty()) return;
  try {
    logger::Info("decodeRu", {{"data", DecodeCP866(b)}});
  } catch (const std::exception& e) {
    logger::Info(std::string("decodeRu panic ") + e.what());
  }
}

std::filesystem::path getOpenvpnDir(const utils::Locations& locations) {
  return locations.ToolsDir() / "openvpn";
}

std::filesystem::path getOpenvpnPath(const utils::Locations& locations) {
  return getOpenvpnDir(locations) / "openvpn.exe";
}

std::vector<std::string> OpenVPNArgs(const Profile::Fields& fields,
                                     const std::filesystem::path& configPath,
                                     const std::filesystem::path& authPath) {
  std::vector<std::string> args{"--config", configPath.string(), "--verb", "2",
                                "--script-security", "1"};
  if (!authPath.empty()) {
    args.insert(args.end(), {"--auth-user-pass", authPath.string()});
  }
  args.emplace_back("--block-outside-dns");
  const auto dns = utils::TrimSpace(fields.DNS);
  // Anything but an address could be read by OpenVPN as options of their own; the start
  // endpoint refuses such a value before a run begins.
  if (fields.CustomDNS && IsIPAddress(dns)) {
    args.insert(args.end(), {"--dhcp-option", "DNS", std::string(dns)});
  }
  return args;
}

}  // namespace vpnombrix::profile
