// The output rules of a profile's OpenVPN run: forwarding, restart counting, the progress
// rules, the give-up rule, the clean-up of a run, and the tasks they start. They call the
// process lifecycle (Start, Stop, RestartProfiles; lifecycle.cpp) directly.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "profile/registry.hpp"
#include "supervise/program.hpp"

namespace vpnombrix::profile {
namespace {

using namespace std::chrono_literals;
using event::Publish;

// The failure handler of the rules' tasks.
constexpr const char* kPanic = "profile: Panic";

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

}  // namespace

void Profile::pushOutput(std::string_view output) {
  logger::Guarded("profile: Push Output Panic", [&] {
    Publish("output", OutputData{Id(), std::string(output)}.ToJson());
  });
}

void Profile::update() {
  logger::Guarded("profile: Update Panic", [&] {
    Publish("update", live());
    Publish(registry_->GetOmbrixStatus());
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

    const auto& environment = registry_->Environment();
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
        if (action == GiveUp::Fail) Publish("connection_failure", live());
        (void)Stop(action == GiveUp::Fail);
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
      environment.tasks->Spawn(kPanic, [self] { self->announceConnected(); });
    } else if (line.contains("Inactivity timeout")) {
      Publish("inactive", live());
      if (Read([](const Fields& f) { return f.stop; })) return;
      environment.tasks->Spawn(kPanic, [self] { self->restartAfterInactivity(); });
    } else if (line.contains("Can't assign requested address (code=49)")) {
      environment.tasks->Spawn(kPanic, [self] { self->restartAfterAddressFailure(); });
    } else if (line.contains("AUTH_FAILED") || line.contains("auth-failure")) {
      const auto quiet = environment.authErrorQuiet;
      const auto now = std::chrono::system_clock::now();
      const bool announce = Modify([&](Fields& f) {
        if (now - f.lastAuthErr <= quiet) return false;
        f.lastAuthErr = now;
        return true;
      });
      if (announce) Publish("auth_error", live());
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

event::Payload Profile::live() const {
  return event::Payload(std::static_pointer_cast<const event::JsonSource>(shared_from_this()));
}

void Profile::announceConnected() {
  Publish("clearing-dns");
  registry_->Environment().ClearDNSCache();
  Publish("connected");
}

void Profile::restartAfterInactivity() {
  auto copy = Copy(Read([](const Fields& f) { return f.ActualProtocol; }));
  if (auto stopped = Stop(true); !stopped) {
    logger::Error("profile: Stop error", {{"error", stopped.error()}});
    return;
  }
  Wait();
  if (!copy) throw std::runtime_error("profile: no copy to restart");
  if (!copy->Read([](const Fields& f) { return f.Reconnect; })) return;
  if (auto started = copy->Start(false); !started) {
    logger::Error("profile: Restart error", {{"error", started.error()}});
  }
}

void Profile::restartAfterAddressFailure() {
  std::this_thread::sleep_for(registry_->Environment().addressFailureDelay);
  if (Read([](const Fields& f) { return f.stop; })) return;
  (void)RestartProfiles(registry_, true);
}

void Profile::clearStatus(std::chrono::steady_clock::time_point start) {
  logger::Guarded("profile: Clear Status Panic", [&] {
    logger::Debugf("profile: clearStatus proto:{}",
                   Read([](const Fields& f) { return f.TestingProtocol; }));
    const auto& environment = registry_->Environment();
    supervise::CleanUpAfter(*environment.tasks, kPanic, start, environment.cleanupHoldBack,
                            [self = shared_from_this()] { self->cleanUp(); });
  });
}

void Profile::cleanUp() {
  SetStatus(kDisconnected);
  Publish(std::string(kDisconnected));

  Modify([](Fields& f) {
    f.Timestamp = 0;
    f.ServerAddr.clear();
    f.ClientAddr.clear();
  });
  update();

  removeFiles();
  registry_->Remove(*this);
  endRun();
  logger::Info("profile: Disconnected", {{"profile_id", Id()}});

  auto relaunch = Modify([](Fields& f) -> std::optional<Fields> {
    if (!std::exchange(f.LaunchTCP, false)) return std::nullopt;
    return Fields{.Id = f.Id,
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
  auto next = New(registry_, std::move(*relaunch));
  next->Init();
  (void)next->Start(false);
}

}  // namespace vpnombrix::profile
