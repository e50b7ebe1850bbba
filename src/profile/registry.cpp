/*
 * Keeps the shared map from identifier to profile and fills in the hooks that callers left empty.
 * Register and Remove change the map under the exclusive lock. The status queries walk a copied
 * map, so profile guards are taken only after the shared lock is released.
 */
#include "profile/registry.hpp"

#include <mutex>

#include "netreset/netreset.hpp"
#include "profile/openvpn.hpp"

namespace vpnombrix::profile {

namespace {

// The environment with every empty hook that has a production behaviour given it.
profile::Environment complete(profile::Environment environment) {
  if (!environment.KillStray) environment.KillStray = killOpenVPN;
  if (!environment.ResetNetwork) environment.ResetNetwork = [] { netreset::ResetNetworking(); };
  if (!environment.tasks) environment.tasks = tasks::TaskGroup::Make();
  // Must follow the creation of the task group: the lambda copies environment.tasks as it is here,
  // and an empty one would be dereferenced at the flush.
  if (!environment.ClearDNSCache) {
    environment.ClearDNSCache = [tasks = environment.tasks] { netreset::ClearDNSCache(*tasks); };
  }
  return environment;
}

}  // namespace

std::shared_ptr<Profiles> Profiles::New(utils::Locations locations,
                                        profile::Environment environment) {
  return std::shared_ptr<Profiles>(new Profiles(std::move(locations), std::move(environment)));
}

Profiles::Profiles(utils::Locations locations, profile::Environment environment)
    : locations_(std::move(locations)), environment_(complete(std::move(environment))) {}

ProfilePtr Profiles::GetProfile(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

ProfileMap Profiles::GetProfiles() const {
  std::shared_lock lock(mutex_);
  return m_;
}

bool Profiles::GetStatus() const {
  for (const auto& [id, profile] : GetProfiles()) {
    if (profile->Status() == kConnected) return true;
  }
  return false;
}

std::string Profiles::GetOmbrixStatus() const {
  std::string status(kDisconnected);
  // Each pass overwrites the one before: "a" connected and "b" connecting give "connecting".
  for (const auto& [id, profile] : GetProfiles()) status = profile->Status();
  return status;
}

ProfilePtr Profiles::Register(const ProfilePtr& profile) {
  // The identifier is read before the lock: no profile guard is taken under it.
  std::string id = profile->Id();
  std::unique_lock lock(mutex_);
  // A new identifier gets a null entry here, which the exchange then returns as "nothing
  // replaced".
  auto& entry = m_[std::move(id)];
  return std::exchange(entry, profile);
}

bool Profiles::Remove(const Profile& profile) {
  std::string id = profile.Id();
  std::unique_lock lock(mutex_);
  auto it = m_.find(id);
  // Compared by address, since a successor has the same Id.
  if (it == m_.end() || it->second.get() != &profile) return false;
  m_.erase(it);
  return true;
}

}  // namespace vpnombrix::profile
