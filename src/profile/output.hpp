#pragma once
// The output rules of a profile's OpenVPN run and what they need from outside the profile.
//
// The rules themselves are members of Profile (parseLine, clearStatus, update, pushOutput; see
// profile.hpp, defined in output.cpp). Some of them call into the process lifecycle (Start,
// Stop, RestartProfiles) and into the DNS flush of the network reset commands. Those calls go
// through a Lifecycle attached to the profiles' registry (SetLifecycle), so that the lifecycle
// module, which owns the OpenVPN process, fills them in and the rules can be exercised on
// their own:
//
//   - Stop(profile, notify): the give-up rule (notify false after a UDP run of "auto", which
//     relaunches over TCP once cleared up; true after a TCP run) and the inactivity restart
//     (true). Expected to behave like Profile Stop: publish "disconnecting", set `stop` and
//     "disconnecting", publish the update when notify is set, kill the process; the exit
//     watcher then calls clearStatus.
//   - Start(profile, timeout): the inactivity restart (a copy, timeout false) and the TCP
//     relaunch of clearStatus (timeout false, result ignored).
//   - RestartProfiles(resetNet): the address-failure task (resetNet true, result ignored).
//   - ClearDNSCache(): the connected rule, between "clearing-dns" and "connected".
//
// A call whose function is not filled in fails with an ExecError (Start, Stop,
// RestartProfiles) or does nothing (ClearDNSCache); the rules treat that like any failure of
// the call.
//
// Every task that the rules start (the connected-rule task, the inactivity restart, the
// address-failure task, the clean-up of clearStatus) is counted per registry, so that a
// shutdown or a test can wait until they have all ended (WaitOutputTasks).

#include <chrono>
#include <functional>
#include <memory>

#include "errortypes/errortypes.hpp"
#include "profile/profile.hpp"

namespace vpnombrix::profile {

// The durations of the output rules. Production uses the defaults; tests shorten them.
struct OutputDurations {
  // At most one "auth_error" event per this much time.
  std::chrono::milliseconds authErrorQuiet{std::chrono::seconds(10)};
  // A clean-up less than this long after the start of its run first sleeps this long, so that
  // "disconnected" never follows "connecting" too closely.
  std::chrono::milliseconds cleanupHoldBack{std::chrono::seconds(1)};
  // Between "Can't assign requested address" and the restart of every profile.
  std::chrono::milliseconds addressFailureDelay{std::chrono::seconds(3)};
};

// The calls of the output rules into the process lifecycle (see the top of this file).
struct Lifecycle {
  std::function<errortypes::Result<>(const ProfilePtr& profile, bool timeout)> Start;
  std::function<errortypes::Result<>(const ProfilePtr& profile, bool notify)> Stop;
  std::function<errortypes::Result<>(bool resetNet)> RestartProfiles;
  // Defaults to the network reset commands' flush.
  std::function<void()> ClearDNSCache = DefaultClearDNSCache();

  static std::function<void()> DefaultClearDNSCache();
};

// Installs the lifecycle and the durations used by the output rules of registry's profiles,
// replacing earlier ones. Tasks already running keep what they were started with.
void SetLifecycle(const std::shared_ptr<Profiles>& registry, Lifecycle lifecycle,
                  OutputDurations durations = {});

// Waits until no task of the output rules of registry's profiles is running; false when some
// still run after timeout.
bool WaitOutputTasks(const std::shared_ptr<Profiles>& registry, std::chrono::milliseconds timeout);

}  // namespace vpnombrix::profile
