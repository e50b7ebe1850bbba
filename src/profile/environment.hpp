#pragma once
// What the profiles of a registry use from outside the module, fixed when the registry is made
// (Profiles::New): the calls into the rest of the system, the task group that every task of a
// run joins, and the durations of the module in one place.
//
// Production passes the hooks it has and leaves the others empty: the registry fills an empty
// hook with its production behaviour where there is one (KillStray: killOpenVPN; ResetNetwork
// and ClearDNSCache: the network reset commands); SelfTest stays empty unless given. Tests
// shorten the durations and pass hooks that record their calls.

#include <chrono>
#include <functional>
#include <memory>

#include "tasks/task_group.hpp"

namespace vpnombrix::profile {

struct Environment {
  // The service's self-test, started as a task of its own by every Start.
  std::function<void()> SelfTest{};
  // Resets networking (RestartProfiles with resetNet).
  std::function<void()> ResetNetwork{};
  // Ends stray OpenVPN processes before a launch.
  std::function<void()> KillStray{};
  // Flushes the DNS cache once a run is connected (by default: once now, three more times in a
  // task of the group).
  std::function<void()> ClearDNSCache{};

  // The owner's task group: the run's readers, pump and watchers, the clean-ups, the tasks of
  // the output rules and the self-test all run in it. None: a group of the registry's own.
  std::shared_ptr<tasks::TaskGroup> tasks{};

  // Time limit of the connection probe of IsConnectable.
  std::chrono::milliseconds probeTimeout{std::chrono::seconds(3)};
  // Settling time after a waited-for profile has been cleared up.
  std::chrono::milliseconds waitSettle{50};
  // A run started with a time limit that is not "connected" this long after its launch is
  // killed.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(60)};
  // Pause between two probes of an unreachable server.
  std::chrono::milliseconds attemptPause{std::chrono::seconds(2)};
  // RestartProfiles: pause after the stopped profiles have been cleared up, and after the
  // network reset.
  std::chrono::milliseconds restartPause{std::chrono::seconds(3)};
  std::chrono::milliseconds resetNetPause{std::chrono::seconds(4)};
  // At most one "auth_error" event per this much time.
  std::chrono::milliseconds authErrorQuiet{std::chrono::seconds(10)};
  // A clean-up less than this long after the start of its run first sleeps this long, so that
  // "disconnected" never follows "connecting" too closely.
  std::chrono::milliseconds cleanupHoldBack{std::chrono::seconds(1)};
  // Between "Can't assign requested address" and the restart of every profile.
  std::chrono::milliseconds addressFailureDelay{std::chrono::seconds(3)};
};

}  // namespace vpnombrix::profile
