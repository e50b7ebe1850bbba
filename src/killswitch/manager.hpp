#pragma once
// The firewall kill switch: Windows Firewall rules and policies, driven by "netsh" through the
// command interpreter, that keep traffic inside the VPN tunnel, with a backup of the user's
// firewall configuration in the machine folder and its restore at the end.
//
// One process-wide instance, built by the application root with its paths and handed to the
// control API's Services. The control API (a task per
// request) and the profile watcher call it concurrently; one lock is held from the start to the
// end of every operation, so the netsh sequences of two operations never interleave and
// isStarted changes only under that lock.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "killswitch/network.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::killswitch {

// Where the kill switch finds the programs it lets through and keeps its backups.
struct ManagerPaths {
  // The install root: the folder of the service's executable.
  std::filesystem::path root;
  // The machine folder ("C:\ProgramData\VPNOmbrix"), in both modes.
  std::filesystem::path machineDir;

  // The paths of the service's locations.
  static ManagerPaths For(const utils::Locations& locations);

  // The firewall backup and the network-profile backup, in the machine folder.
  std::filesystem::path FirewallBackup() const;
  std::filesystem::path NetworkProfilesBackup() const;
  // The programs the kill switch lets through: the install root joined with
  // "vpnombrix-service.exe", and with "openvpn" and "openvpn.exe".
  std::filesystem::path ServiceBinary() const;
  std::filesystem::path OpenVPNBinary() const;
};

// The most export attempts of one backup: a failed export that leaves a backup behind is
// recovered (import, delete) and tried again, at most this many times in all.
inline constexpr int kBackupRounds = 3;

class Manager {
 public:
  explicit Manager(ManagerPaths paths) : paths_(std::move(paths)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Always the empty text.
  std::string Config() const { return {}; }
  // Unblocks outbound traffic; with isEnd, first ends the kill switch (reset and restore).
  [[nodiscard]] errortypes::Result<void> Disable(bool isEnd);
  // Undoes EnableReal: reset, restore of the firewall backup and of the stored categories.
  [[nodiscard]] errortypes::Result<void> DisableReal();
  // Blocks outbound traffic; with isStart, first starts the kill switch (backup, rules).
  // ips and leak change nothing.
  [[nodiscard]] errortypes::Result<void> Enable(const std::vector<std::string>& ips, bool leak,
                                                bool isStart);
  // The strict variant built on network categories. ips and leak change nothing.
  [[nodiscard]] errortypes::Result<void> EnableReal(const std::vector<std::string>& ips, bool leak);
  // Always true.
  bool IsPFEnabled() const { return true; }

  // Whether the kill switch is started (from Enable with isStart until an end's reset).
  bool IsStarted() const;

  // The network queries of the strict variant.
  std::vector<NetworkInterface> getNetworkInterfaces() const;
  std::vector<NetConnectionProfile> getNetConnectionProfiles() const;

  const ManagerPaths& Paths() const { return paths_; }

 private:
  const ManagerPaths paths_;
  mutable std::mutex mutex_;
  bool isStarted_ = false;
};

}  // namespace vpnombrix::killswitch
