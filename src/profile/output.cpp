// The output rules of a profile's OpenVPN run: forwarding, restart counting, the progress
// rules, the give-up rule, the clean-up of a run, and the tasks they start.

#include "profile/output.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "netreset/netreset.hpp"
#include "profile/registry.hpp"
#include "profile/tasks.hpp"
#include "utils/task_count.hpp"

namespace vpnombrix::profile {
namespace {

using namespace std::chrono_literals;

// From this many restarts on, a profile of "auto" gives up its run (the give-up rule).
constexpr int kRestartLimit = 5;
// The stored connection time is this much before "Initialization Sequence Completed".
constexpr std::int64_t kTimestampAdjustment = 5;

// OpenVPN's restart markers (lower case) and their log messages, in the order they are tried.
struct RestartMarker {
  std::string_view pattern;
  // A format with the new count as its one argument.
  std::string_view message;
};
constexpr std::array kRestartMarkers{
    RestartMarker{"failed, will try again in 5 seconds",
                  "profile: Retrying in 5 sec (attempt #{})"},
    RestartMarker{"received, process restarting", "profile: Process restarting (attempt #{})"},
    RestartMarker{"server poll timeout, restarting", "profile: Server poll timeout (attempt #{})"},
    RestartMarker{"connection reset by peer", "profile: Connection reset by peer (attempt #{})"},
};

}  // namespace

// What the rules of one registry's profiles use from outside, and their running tasks.
class OutputContext {
 public:
  Lifecycle lifecycle() const {
    std::lock_guard lock(mutex_);
    return lifecycle_;
  }
  OutputDurations durations() const {
    std::lock_guard lock(mutex_);
    return durations_;
  }
  void set(Lifecycle lifecycle, OutputDurations durations) {
    std::lock_guard lock(mutex_);
    lifecycle_ = std::move(lifecycle);
    durations_ = durations;
  }

  // The tasks running for this context.
  utils::TaskCount tasks;

 private:
  mutable std::mutex mutex_;
  Lifecycle lifecycle_;
  OutputDurations durations_;
};

std::shared_ptr<OutputContext> NewOutputContext() {
  return std::make_shared<OutputContext>();
}

namespace detail {

void Spawn(const std::shared_ptr<OutputContext>& context, std::function<void()> fn,
           const char* panicMessage) {
  context->tasks.Begin();
  try {
    std::thread([context, fn = std::move(fn), panicMessage]() mutable {
      {
        // What the task holds is let go before it counts itself out, so nothing it shares
        // with the waiter is torn down on this detached thread afterwards.
        auto task = std::move(fn);
        logger::Guarded(panicMessage, task);
      }
      context->tasks.End();
    }).detach();
  } catch (...) {
    context->tasks.End();
    throw;
  }
}

void Publish(std::string type, event::Payload data) {
  event::Event event;
  event.Type = std::move(type);
  event.Data = std::move(data);
  event.Init();
}

event::Payload Live(const ProfilePtr& profile) {
  return event::Payload(std::static_pointer_cast<const event::JsonSource>(profile));
}

}  // namespace detail

namespace {

using ContextPtr = std::shared_ptr<OutputContext>;

const ContextPtr& contextOf(const std::shared_ptr<Profiles>& registry) {
  return registry->Output();
}

errortypes::ErrorPtr notWired(const char* operation) {
  return std::make_shared<ExecError>(std::string("profile: ") + operation + " is not available");
}

errortypes::Result<> callStop(const Lifecycle& lifecycle, const ProfilePtr& profile, bool notify) {
  if (!lifecycle.Stop) return errortypes::Fail(notWired("Stop"));
  return lifecycle.Stop(profile, notify);
}

errortypes::Result<> callStart(const Lifecycle& lifecycle, const ProfilePtr& profile,
                               bool timeout) {
  if (!lifecycle.Start) return errortypes::Fail(notWired("Start"));
  return lifecycle.Start(profile, timeout);
}

using detail::Publish;
using detail::Spawn;

void publish(std::string type, event::Payload data = {}) {
  Publish(std::move(type), std::move(data));
}

event::Payload live(const ProfilePtr& profile) {
  return detail::Live(profile);
}

template <typename Fn>
void spawn(const ContextPtr& context, Fn fn) {
  Spawn(context, std::function<void()>(std::move(fn)));
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether text contains pattern (lower case) in any letter case.
bool containsFolded(std::string_view text, std::string_view pattern) {
  return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(),
                     [](char t, char p) { return lower(t) == p; }) != text.end();
}

// Splits text at every blank; neighbouring blanks give empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, from)) {
    pieces.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

// The text of line from `from` up to `to`, or nothing when they are out of order.
std::optional<std::string_view> between(std::string_view line, std::size_t from, std::size_t to) {
  if (to == std::string_view::npos || from > to || to > line.size()) return std::nullopt;
  return line.substr(from, to - from);
}

// The address extractions of the progress rules; nothing when the markers cannot be used.
std::optional<std::string_view> serverAddress(std::string_view line) {
  constexpr std::string_view kMarker = "link remote:";
  const auto bracket = line.rfind(']');
  const auto from = bracket == std::string_view::npos ? 0 : bracket + 1;
  const auto colon = line.rfind(':');
  // The colon of the marker itself ends no address.
  if (colon == std::string_view::npos || colon < line.find(kMarker) + kMarker.size()) {
    return std::nullopt;
  }
  return between(line, from, colon);
}

std::optional<std::string_view> windowsAddress(std::string_view line) {
  const auto last = line.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const auto previous = line.rfind('/', last - 1);
  if (previous == std::string_view::npos) return std::nullopt;
  return between(line, previous + 1, last);
}

std::optional<std::string_view> ifconfigAddress(std::string_view line) {
  auto text = between(line, line.find("ifconfig") + 9, line.find("netmask"));
  if (!text) return std::nullopt;
  auto pieces = split(*text, ' ');
  if (pieces.size() < 3) return std::nullopt;
  return pieces[1];
}

std::optional<std::string_view> ipAddress(std::string_view line) {
  auto text = between(line, line.find("ip addr add dev") + 16, line.find("broadcast"));
  if (!text) return std::nullopt;
  auto pieces = split(*text, ' ');
  if (pieces.size() < 2) return std::nullopt;
  auto parts = split(pieces[1], '/');
  if (parts.size() < 2) return std::nullopt;
  return parts[0];
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The task of the connected rule.
void announceConnected(const Lifecycle& lifecycle) {
  publish("clearing-dns");
  if (lifecycle.ClearDNSCache) lifecycle.ClearDNSCache();
  publish("connected");
}

// The inactivity restart: stop the run, wait for its clean-up, start a copy when the client
// asked for reconnection.
void restartAfterInactivity(const ProfilePtr& profile, const Lifecycle& lifecycle) {
  auto copy = profile->Copy(profile->Read([](const auto& f) { return f.ActualProtocol; }));
  if (auto stopped = callStop(lifecycle, profile, true); !stopped) {
    logger::Error("profile: Stop error", {{"error", stopped.error()}});
    return;
  }
  profile->Wait();
  if (!copy) throw std::runtime_error("profile: no copy to restart");
  if (!copy->Read([](const auto& f) { return f.Reconnect; })) return;
  if (auto started = callStart(lifecycle, copy, false); !started) {
    logger::Error("profile: Restart error", {{"error", started.error()}});
  }
}

// The address-failure task.
void restartAfterAddressFailure(const ProfilePtr& profile, const Lifecycle& lifecycle,
                                std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  if (profile->Read([](const auto& f) { return f.stop; })) return;
  if (lifecycle.RestartProfiles) (void)lifecycle.RestartProfiles(true);
}

// The task of clearStatus.
void cleanUp(const ProfilePtr& profile, const Lifecycle& lifecycle,
             std::chrono::milliseconds holdBack, std::chrono::steady_clock::time_point start) {
  if (std::chrono::steady_clock::now() - start < holdBack) std::this_thread::sleep_for(holdBack);

  profile->SetStatus(kDisconnected);
  publish(std::string(kDisconnected));

  profile->Modify([](Profile::Fields& f) {
    f.Timestamp = 0;
    f.ServerAddr.clear();
    f.ClientAddr.clear();
  });
  profile->update();

  profile->removeFiles();
  profile->Registry()->Remove(*profile);
  profile->endRun();
  const auto id = profile->Id();
  logger::Info("profile: Disconnected", {{"profile_id", id}});

  auto relaunch = profile->Modify([](Profile::Fields& f) -> std::optional<Profile::Fields> {
    if (!std::exchange(f.LaunchTCP, false)) return std::nullopt;
    return Profile::Fields{.Id = f.Id,
                           .DataTCP = f.DataTCP,
                           .DataUDP = f.DataUDP,
                           .PreferredProtocol = f.PreferredProtocol,
                           .Username = f.Username,
                           .Password = f.Password,
                           .Reconnect = f.Reconnect,
                           .KillSwitch = f.KillSwitch,
                           .DNS = f.DNS,
                           .CustomDNS = f.CustomDNS,
                           .HideVPNUsage = f.HideVPNUsage,
                           .IP = f.IP,
                           .TestingProtocol = "tcp"};
  });
  if (!relaunch) return;
  logger::Debug("Launching TCP");
  auto next = Profile::New(profile->Registry(), std::move(*relaunch));
  next->Init();
  (void)callStart(lifecycle, next, false);
}

}  // namespace

std::function<void()> Lifecycle::DefaultClearDNSCache() {
  return [] { netreset::ClearDNSCache(); };
}

void SetLifecycle(const std::shared_ptr<Profiles>& registry, Lifecycle lifecycle,
                  OutputDurations durations) {
  contextOf(registry)->set(std::move(lifecycle), durations);
}

bool WaitOutputTasks(const std::shared_ptr<Profiles>& registry, std::chrono::milliseconds timeout) {
  return contextOf(registry)->tasks.Wait(timeout);
}

void Profile::pushOutput(std::string_view output) {
  logger::Guarded("profile: Push Output Panic", [&] {
    publish("output", OutputData{Id(), std::string(output)}.ToJson());
  });
}

void Profile::update() {
  logger::Guarded("profile: Update Panic", [&] {
    publish("update", live(shared_from_this()));
    publish(registry_->GetOmbrixStatus());
  });
}

void Profile::parseLine(std::string_view line) {
  logger::Guarded("profile: Parse Line Panic", [&] {
    pushOutput(line);

    const RestartMarker* marker = nullptr;
    for (const auto& candidate : kRestartMarkers) {
      if (containsFolded(line, candidate.pattern)) {
        marker = &candidate;
        break;
      }
    }
    const int attempts = Modify([&](Fields& f) { return marker ? ++f.Attempts : f.Attempts; });
    if (marker) logger::Error(fmt::format(fmt::runtime(marker->message), attempts));

    auto self = shared_from_this();
    if (attempts >= kRestartLimit) {
      enum class GiveUp { None, Relaunch, Fail };
      const auto action = Modify([](Fields& f) {
        if (f.PreferredProtocol != "auto") return GiveUp::None;
        if (f.TestingProtocol == "udp") {
          f.LaunchTCP = true;
          return GiveUp::Relaunch;
        }
        return GiveUp::Fail;
      });
      if (action != GiveUp::None) {
        const auto lifecycle = contextOf(registry_)->lifecycle();
        if (action == GiveUp::Fail) publish("connection_failure", live(self));
        (void)callStop(lifecycle, self, action == GiveUp::Fail);
        return;
      }
      // A fixed protocol has nothing to fall back to: its run goes on while OpenVPN retries,
      // and its progress is followed as before, so a connection that comes up after all is
      // shown as connected.
    }

    // Sets ClientAddr (or ServerAddr) from an extraction and announces it.
    auto setAddress = [&](std::optional<std::string_view> address, std::string Fields::*field) {
      if (!address) return;
      Modify([&](Fields& f) { f.*field = *address; });
      update();
    };

    if (line.contains("Outgoing Control Channel Authentication")) {
      SetStatus(kConnecting);
    } else if (line.contains("Initialization Sequence Completed")) {
      const auto timestamp = unixNow() - kTimestampAdjustment;
      Modify([&](Fields& f) {
        f.Status = kConnected;
        f.Timestamp = timestamp;
        f.Attempts = 0;
        f.ActualProtocol = f.TestingProtocol;
      });
      update();
      const auto context = contextOf(registry_);
      spawn(context, [lifecycle = context->lifecycle()] { announceConnected(lifecycle); });
    } else if (line.contains("Inactivity timeout")) {
      publish("inactive", live(self));
      if (Read([](const Fields& f) { return f.stop; })) return;
      const auto context = contextOf(registry_);
      spawn(context,
            [self, lifecycle = context->lifecycle()] { restartAfterInactivity(self, lifecycle); });
    } else if (line.contains("Can't assign requested address (code=49)")) {
      const auto context = contextOf(registry_);
      spawn(context, [self, lifecycle = context->lifecycle(),
                      delay = context->durations().addressFailureDelay] {
        restartAfterAddressFailure(self, lifecycle, delay);
      });
    } else if (line.contains("AUTH_FAILED") || line.contains("auth-failure")) {
      const auto quiet = contextOf(registry_)->durations().authErrorQuiet;
      const auto now = std::chrono::system_clock::now();
      const bool announce = Modify([&](Fields& f) {
        if (now - f.lastAuthErr <= quiet) return false;
        f.lastAuthErr = now;
        return true;
      });
      if (announce) publish("auth_error", live(self));
    } else if (line.contains("link remote:")) {
      setAddress(serverAddress(line), &Fields::ServerAddr);
    } else if (line.contains("network/local/netmask")) {
      setAddress(windowsAddress(line), &Fields::ClientAddr);
    } else if (line.contains("ifconfig") && line.contains("netmask")) {
      setAddress(ifconfigAddress(line), &Fields::ClientAddr);
    } else if (line.contains("ip addr add dev")) {
      setAddress(ipAddress(line), &Fields::ClientAddr);
    }
  });
}

void Profile::clearStatus(std::chrono::steady_clock::time_point start) {
  logger::Guarded("profile: Clear Status Panic", [&] {
    logger::Debugf("profile: clearStatus proto:{}",
                   Read([](const Fields& f) { return f.TestingProtocol; }));
    const auto context = contextOf(registry_);
    spawn(context, [self = shared_from_this(), lifecycle = context->lifecycle(),
                    holdBack = context->durations().cleanupHoldBack,
                    start] { cleanUp(self, lifecycle, holdBack, start); });
  });
}

}  // namespace vpnombrix::profile
