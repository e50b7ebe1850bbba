#pragma once
// The registry of running profiles (Profiles): identifier to profile, from the registration
// step of Start until the end of the run's clean-up. One process-wide instance lives in the
// composition root; every profile holds the registry it belongs to, which also carries the
// data locations and the module's environment (hooks, task group, durations).
//
// Guarded by a read-write lock: lookups and snapshots read, registration and removal write.
// No other lock is taken while it is held (a profile's fields are read after it is released).

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "errortypes/errortypes.hpp"
#include "profile/environment.hpp"
#include "profile/profile.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::profile {

// A snapshot: identifier to the live (shared, not copied) profile. Iteration order is by
// identifier.
using ProfileMap = std::map<std::string, ProfilePtr>;

class Profiles : public std::enable_shared_from_this<Profiles> {
 public:
  // Empty hooks of environment get their production behaviour (environment.hpp).
  static std::shared_ptr<Profiles> New(utils::Locations locations,
                                       profile::Environment environment = {});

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
  // Every hook set, the task group made.
  const profile::Environment& Environment() const { return environment_; }

  // Held while a run file is written and recorded, and while a clean-up removes run files:
  // runs of the same identifier use the same file names, and a replaced profile's clean-up
  // must not remove what its successor has already written. Taken before the registry's lock
  // and before a profile's guard, never while holding either.
  std::unique_lock<std::mutex> LockRunFiles() const { return std::unique_lock(runFiles_); }

  // Held by RestartProfiles for its whole run, so that restarts never overlap. Nothing takes
  // it while holding the registry's lock or a profile's locks.
  std::mutex& RestartLock() const { return restart_; }

 private:
  Profiles(utils::Locations locations, profile::Environment environment);

  const utils::Locations locations_;
  const profile::Environment environment_;

  mutable std::shared_mutex mutex_;
  ProfileMap m_;

  mutable std::mutex runFiles_;
  mutable std::mutex restart_;
};

// Stops every registered profile (notify true), waits for their clean-ups, pauses, optionally
// resets networking and pauses again, then starts fresh copies of those that reconnect. The
// first failing stop or start ends it with that error. Restarts never overlap. (lifecycle.cpp)
[[nodiscard]] errortypes::Result<> RestartProfiles(const std::shared_ptr<Profiles>& registry,
                                                   bool resetNet);

}  // namespace vpnombrix::profile
