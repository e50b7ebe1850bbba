#pragma once
// The registry of running profiles (Profiles): identifier to profile, from the registration
// step of Start until the end of the run's clean-up. One process-wide instance lives in the
// composition root; every profile holds the registry it belongs to, which also carries the
// data locations and the durations of the module.
//
// Guarded by a read-write lock: lookups and snapshots read, registration and removal write.
// No other lock is taken while it is held (a profile's fields are read after it is released).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "profile/profile.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::profile {

// The durations of the module, kept in one place. Production uses the defaults; tests may
// shorten them.
struct Durations {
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
};

// What the process lifecycle calls outside the module; an empty hook is skipped.
struct ProcessHooks {
  // The service's self-test, started as a task of its own by every Start.
  std::function<void()> SelfTest{};
  // Resets networking (RestartProfiles with resetNet).
  std::function<void()> ResetNetwork{};
  // Ends stray OpenVPN processes before a launch (killOpenVPN).
  std::function<void()> KillStray{};
  // Flushes the DNS cache once a run is connected (the output rules).
  std::function<void()> ClearDNSCache{};
};

// What the output rules of the registry's profiles use from outside (the lifecycle calls and
// their durations) and their running tasks; defined with the rules (output.cpp).
class OutputContext;

// A snapshot: identifier to the live (shared, not copied) profile. Iteration order is by
// identifier.
using ProfileMap = std::map<std::string, ProfilePtr>;

class Profiles : public std::enable_shared_from_this<Profiles> {
 public:
  static std::shared_ptr<Profiles> New(utils::Locations locations, Durations durations = {});

  Profiles(const Profiles&) = delete;
  Profiles& operator=(const Profiles&) = delete;

  // The registered profile of id (used as given, not filtered), or null.
  ProfilePtr GetProfile(const std::string& id) const;
  // A new dictionary of every registered profile.
  ProfileMap GetProfiles() const;
  // Whether at least one registered profile is "connected".
  bool GetStatus() const;
  // The summary state: "disconnected" without profiles, else the status of the last profile
  // of the snapshot (with several, which one is not specified).
  std::string GetOmbrixStatus() const;

  // Registers profile under its Id, replacing any entry of that identifier, in one step.
  // Returns the profile it replaced, or null: a start stops the profile it replaced, and only
  // this answer names it reliably (a look-up before registering may be overtaken by another
  // start of the same identifier).
  ProfilePtr Register(const ProfilePtr& profile);
  // Removes the entry of profile's Id only while it still refers to profile, so that the
  // clean-up of a replaced profile leaves its successor registered. Returns whether it removed
  // it.
  bool Remove(const Profile& profile);

  const utils::Locations& Locations() const { return locations_; }
  const profile::Durations& Durations() const { return durations_; }

  // Held while a run file is written and recorded, and while a clean-up removes run files:
  // runs of the same identifier use the same file names, and a replaced profile's clean-up
  // must not remove what its successor has already written. Taken before the registry's lock
  // and before a profile's guard, never while holding either.
  std::unique_lock<std::mutex> LockRunFiles() const { return std::unique_lock(runFiles_); }

  // The output rules' context of this registry (see output.hpp); shared with their tasks.
  const std::shared_ptr<OutputContext>& Output() const { return output_; }

  // The hooks of the process lifecycle (UseProcessLifecycle installs them).
  ProcessHooks Hooks() const {
    std::lock_guard lock(hooksMutex_);
    return hooks_;
  }
  void SetHooks(ProcessHooks hooks) {
    std::lock_guard lock(hooksMutex_);
    hooks_ = std::move(hooks);
  }

  // Held by RestartProfiles for its whole run, so that restarts never overlap. Nothing takes
  // it while holding the registry's lock or a profile's locks.
  std::mutex& RestartLock() const { return restart_; }

 private:
  Profiles(utils::Locations locations, profile::Durations durations);

  const utils::Locations locations_;
  const profile::Durations durations_;

  mutable std::shared_mutex mutex_;
  ProfileMap m_;

  mutable std::mutex runFiles_;
  mutable std::mutex restart_;

  mutable std::mutex hooksMutex_;
  ProcessHooks hooks_;

  const std::shared_ptr<OutputContext> output_;
};

// Makes an output context (defined in output.cpp).
std::shared_ptr<OutputContext> NewOutputContext();

}  // namespace vpnombrix::profile
