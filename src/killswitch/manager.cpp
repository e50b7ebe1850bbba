/*
 * Blocks traffic outside the VPN with Windows firewall rules and lifts the block again. Enable and
 * Disable are the plain variant, steered by isStart and isEnd; EnableReal and DisableReal also
 * move networks between the public and private categories. A start exports the firewall
 * configuration to a backup file, and the matching end resets the firewall and imports that file,
 * so the backup has to last until then. Both variants share this file and the mutex.
 */
#include "killswitch/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "command/command.hpp"
#include "killswitch/text.hpp"
#include "logger/logger.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "utils/paths.hpp"
#include "utils/system_paths.hpp"
#include "utils/text.hpp"

namespace vpnombrix::killswitch {
namespace fs = std::filesystem;
namespace {

// The largest network-profile backup read back; a real one holds a few dozen entries.
constexpr std::uintmax_t kNetworkBackupLimit = 4 * 1024 * 1024;

// What an operation does when a firewall step fails: return the failure, or go on.
enum class Then { Stop, Continue };

struct Step {
  std::string command;
  std::string message;
  Then then;
};

// The paths of one operation: the command interpreter is worked out afresh at its start.
struct CommandPaths {
  explicit CommandPaths(const ManagerPaths& paths)
      : service(PathText(paths.ServiceBinary())),
        openvpn(PathText(paths.OpenVPNBinary())),
        backupFile(paths.FirewallBackup()),
        backup(PathText(backupFile)) {}
  std::string cmd = PathText(utils::CommandInterpreterPath());
  std::string service;
  std::string openvpn;
  // Must stay declared before backup: members are initialised in declaration order, and backup is
  // built from backupFile.
  fs::path backupFile;
  std::string backup;
};

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

std::string exportCommand(const CommandPaths& p) {
  return "netsh advfirewall export " + quoted(p.backup);
}
std::string importCommand(const CommandPaths& p) {
  return "netsh advfirewall import " + quoted(p.backup);
}

// The three programs' allow rules, shared by the start and the strict variant.
std::string serviceRule(const CommandPaths& p) {
  return "netsh advfirewall firewall add rule name=\"VPNOmbrixKSService\" program=" +
         quoted(p.service) + " dir=out profile=any enable=yes action=allow";
}
std::string openvpnRule(const CommandPaths& p, const char* dir) {
  return "netsh advfirewall firewall add rule name=\"VPNOmbrixKSOpenVPN\" program=" +
         quoted(p.openvpn) + " dir=" + dir + " profile=any enable=yes action=allow";
}

// Switches off the rules that exist at that moment, so it has to run before the allow rules are
// added; later it would disable those as well.
constexpr const char* kDisableAllRules = "netsh advfirewall firewall set rule all new enable=no";
constexpr const char* kReset = "netsh advfirewall reset";

// Runs one command text through the command interpreter: the argument list is logged, the
// combined output after it. The failure is the start error or the exit status.
errortypes::Result<> runCommand(const CommandPaths& p, const std::string& command) {
  const std::vector<std::string> args{"/c", command};
  logger::Info(FormatArgs({p.cmd, args[0], args[1]}));
  const platform::RunResult run = command::Command(p.cmd, args).CombinedOutput();
  logger::Debug("Output:\n" + run.output);
  if (run.Succeeded()) return {};
  return errortypes::Fail(errortypes::PlainCause(run.FailureText()));
}

// One firewall step: on failure the step's message is logged with the failure.
errortypes::Result<> runStep(const CommandPaths& p, const std::string& command,
                             const std::string& message) {
  auto ran = runCommand(p, command);
  if (!ran) logger::Error(message, {{"error", ran.error()}});
  return ran;
}

// Runs steps in order; the first failing "stop" step's failure ends the run.
errortypes::Result<void> runSteps(const CommandPaths& p, const std::vector<Step>& steps) {
  // A failing Continue step is logged by runStep and then forgotten, so the run can return success
  // with such failures in it.
  for (const auto& step : steps) {
    if (auto ran = runStep(p, step.command, step.message); !ran && step.then == Then::Stop) {
      return ran;
    }
  }
  return {};
}

// Whether anything (a dangling link included) is at path.
bool present(const fs::path& path) {
  std::error_code ec;
  // A lookup error counts as absent, which makes backupFirewall give up instead of importing and
  // deleting something it could not examine.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Backs up the whole firewall configuration. A failed export that leaves an earlier backup
// behind (an interrupted start) imports that backup, deletes it and exports again, at most
// kBackupRounds exports in all.
errortypes::Result<void> backupFirewall(const CommandPaths& p, bool strict) {
  const fs::path& file = p.backupFile;
  // netsh cannot export into a missing folder.
  if (auto made = utils::MakeDirs(file.parent_path()); !made) {
    logger::Error("Killswitch: firewall rules backup", {{"error", made.error()}});
  }
  // One round is one export. After an interrupted start, round 1 fails on the leftover file, which
  // is imported and deleted, and round 2 exports again. The import comes first because the live
  // firewall may still hold the interrupted start's rules; exporting it as it is would make those
  // the configuration to return to.
  for (int round = 1;; ++round) {
    auto exported = runCommand(p, exportCommand(p));
    if (exported) return {};
    if (!present(file) || round == kBackupRounds) {
      logger::Error("Killswitch: firewall rules backup", {{"error", exported.error()}});
      return exported;
    }
    // The strict flag changes the log lines alone; the old backup is imported and deleted in both
    // variants.
    logger::Error(strict ? "Rules file exists! Deleting!" : "Rules file exists! Importing!");
    const platform::RunResult imported =
        command::Command(p.cmd, {"/c", importCommand(p)}).CombinedOutput();
    logger::Debug("Output2:\n" + imported.output);
    if (!strict) logger::Error("Rules file exists! Deleting!");
    removeQuietly(file);
  }
}

// Restores the firewall backup after a reset: import it when present, then delete it.
void restoreFirewall(const CommandPaths& p) {
  const fs::path& file = p.backupFile;
  // Without a backup the firewall stays at the defaults that the caller's reset has just set.
  if (!present(file)) {
    logger::Error(
        "Killswith: firewall rules file not found",
        {{"error", errortypes::PlainCause(
                       PathText(file) + ": " +
                       std::make_error_code(std::errc::no_such_file_or_directory).message())}});
    return;
  }
  (void)runStep(p, importCommand(p), "Killswitch: firewall rules restore");
  // A file left here would look like an interrupted start to the next backupFirewall.
  removeQuietly(file);
}

}  // namespace

ManagerPaths ManagerPaths::For(const utils::Locations& locations) {
  return {locations.Root(), locations.MachineDir()};
}

fs::path ManagerPaths::FirewallBackup() const {
  return machineDir / "fwr.bcp";
}

fs::path ManagerPaths::NetworkProfilesBackup() const {
  return machineDir / "ncp.bcp";
}

fs::path ManagerPaths::ServiceBinary() const {
  return root / "vpnombrix-service.exe";
}

fs::path ManagerPaths::OpenVPNBinary() const {
  return root / "openvpn" / "openvpn.exe";
}

bool Manager::IsStarted() const {
  // Enable and Disable hold the mutex through their commands, so this call waits until a running
  // one is done.
  std::lock_guard lock(mutex_);
  return isStarted_;
}

// With isStart the rules are built anew. Without it, a started switch just gets its outbound block
// back, and one that is not started is left alone. So Enable with isStart, Disable without isEnd
// and Enable without isStart block, open and block again on the same rules. The list and the first
// flag are not used.
errortypes::Result<void> Manager::Enable(const std::vector<std::string>&, bool, bool isStart) {
  std::lock_guard lock(mutex_);
  if (!isStarted_ && !isStart) {
    logger::Debug("Not started and not start: ignoring KS");
    return {};
  }
  const CommandPaths p(paths_);
  if (isStart) {
    // Started from here on, whatever fails: an end undoes a partial start.
    isStarted_ = true;
    if (auto backedUp = backupFirewall(p, false); !backedUp) return backedUp;
    const std::vector<Step> start = {
        {kDisableAllRules, "Killswitch: disabling firewall rules", Then::Stop},
        {serviceRule(p), "Killswitch: service enable in", Then::Stop},
        {openvpnRule(p, "in"), "Killswitch: openvpn enable in", Then::Stop},
        {openvpnRule(p, "out"), "Killswitch: openvpn enable out", Then::Stop},
        {"netsh advfirewall firewall add rule name=\"VPNOmbrixKSGateway10\" "
         "remoteip=10.0.0.0/8 dir=out profile=any enable=yes action=allow",
         "Killswitch: openvpn enable out", Then::Stop},
        {"netsh advfirewall firewall add rule name=\"VPNOmbrixKSGateway172\" "
         "remoteip=172.16.0.0/12 dir=out profile=any enable=yes action=allow",
         "Killswitch: openvpn enable out", Then::Stop},
        {"netsh advfirewall firewall add rule name=\"VPNOmbrixKSGateway192\" "
         "remoteip=192.168.0.0/16 dir=out profile=any enable=yes action=allow",
         "Killswitch: openvpn enable out", Then::Stop},
        // One of the two group names is missing on any given system language.
        {"netsh advfirewall firewall set rule group=\"Core Networking\" new enable=yes",
         "Killswitch: enabling core networking firewall rules", Then::Continue},
        {"netsh advfirewall firewall set rule group=\"Основы сетей\" new enable=yes",
         "Killswitch: enabling core networking (RU) firewall rules", Then::Continue},
    };
    if (auto started = runSteps(p, start); !started) return started;
  }
  // Comes after the allow rules, so the programs already have their way out when other outbound
  // traffic starts to be blocked.
  if (auto ran = runStep(p,
                         "netsh advfirewall set allprofiles firewallpolicy "
                         "blockinbound,blockoutbound",
                         "Killswitch: blocking domain profile");
      !ran) {
    return ran;
  }
  return {};
}

// Without isEnd the outbound block is lifted and the rules stay for a later Enable. With isEnd the
// reset and restore run even when this object was never started, which also clears up after an
// earlier process.
errortypes::Result<void> Manager::Disable(bool isEnd) {
  std::lock_guard lock(mutex_);
  if (!isStarted_ && !isEnd) {
    logger::Debug("Not started and not end: ignoring KS");
    return {};
  }
  const CommandPaths p(paths_);
  if (isEnd) {
    // A failed reset returns before isStarted_ is cleared and before the backup is used up, so the
    // end can be tried again.
    if (auto ran = runStep(p, kReset, "Killswitch: firewall rules reset"); !ran) {
      return ran;
    }
    restoreFirewall(p);
    isStarted_ = false;
  }
  if (auto ran = runStep(p,
                         "netsh advfirewall set allprofiles firewallpolicy "
                         "blockinbound,allowoutbound",
                         "Killswitch: unblocking domain profile");
      !ran) {
    return ran;
  }
  return {};
}

std::vector<NetworkInterface> Manager::getNetworkInterfaces() const {
  WMIQuery query;
  query.Table = "win32_networkadapter";
  query.Columns = {"NetConnectionID", "Name", "InterfaceIndex", "NetConnectionStatus"};
  return interfacesFromTable(query.execute());
}

std::vector<NetConnectionProfile> Manager::getNetConnectionProfiles() const {
  return parseNetConnectionProfiles(Command("Get-NetConnectionProfile"));
}

// The strict variant makes the VPN adapter's network public and the other connected ones private,
// then blocks outbound traffic for the domain and private profiles while leaving it open for
// public. The category steps therefore have to come before the firewall steps. isStarted_ is
// neither read nor set, and both parameters are unused.
errortypes::Result<void> Manager::EnableReal(const std::vector<std::string>&, bool) {
  std::lock_guard lock(mutex_);
  const CommandPaths p(paths_);
  if (auto backedUp = backupFirewall(p, true); !backedUp) return backedUp;

  const auto interfaces = getNetworkInterfaces();
  auto connected = getNetConnectionProfiles();
  std::vector<std::string> otherNetworks;
  for (auto& profile : connected) {
    // Both tests are needed: for a profile with index 12, the adapter with index 12 must also have
    // TAP-Windows in its name, or the network counts as an ordinary one.
    profile.IsVPN = std::ranges::any_of(interfaces, [&](const NetworkInterface& ni) {
      return ni.InterfaceIndex == profile.InterfaceIndex && InString(ni.Name, "TAP-Windows");
    });
    if (profile.IsVPN) {
      Command(fmt::format("Set-NetConnectionProfile -InterfaceIndex {} -NetworkCategory Public",
                          profile.InterfaceIndex));
    } else {
      otherNetworks.push_back(profile.Name);
      Command(fmt::format("Set-NetConnectionProfile -InterfaceIndex {} -NetworkCategory Private",
                          profile.InterfaceIndex));
    }
  }

  const auto stored = getNetworkConnectionProfiles();
  if (stored.empty()) {
    logger::Error("empty network connection profiles list");
    return {};
  }
  // Saved before the loop below changes categories, because DisableReal uses these values to tell
  // which profiles to set back.
  if (auto written = platform::ReplaceFileContent(paths_.NetworkProfilesBackup(), toJson(stored),
                                                  platform::FileAccess::OwnerOnly);
      !written) {
    auto failure = errortypes::PlainCause(written.error());
    logger::Error("ncp backup error", {{"error", failure}});
    return errortypes::Fail(failure);
  }
  for (const auto& profile : stored) {
    // Category 0 is public and 1 is private. A public profile other than the VPN's goes from 0 to
    // 1 here, and its 0 in the backup makes DisableReal set it back; other values are skipped in
    // both places.
    if (profile.Category != 0) continue;
    const bool vpn = std::ranges::any_of(connected, [&](const NetConnectionProfile& c) {
      return c.Name == profile.ProfileName && c.IsVPN;
    });
    if (vpn) {
      logger::Debug("VPN profile found in registry", {{"profile_name", profile.ProfileName}});
      continue;
    }
    if (auto updated = setNetworkConnectionProfileCategory(profile.GUID, 1); !updated) {
      logger::Error("ncp category update", {{"error", updated.error()}});
      return updated;
    }
  }

  std::string conditions;
  for (const auto& name : otherNetworks) {
    if (!conditions.empty()) conditions += " OR ";
    conditions += "(`$`_.GetNetwork().GetName() -like '" + QuoteForPowerShell(name) + "')";
  }
  const auto output = Command(
      "-Command \"([Activator]::CreateInstance([Type]::GetTypeFromCLSID([Guid]'{DCB00C01-570F-"
      "4A9B-8D69-199FDBA5723B}'))).GetNetworkConnections() | % `{ If (" +
      conditions + ") { `$`_.GetNetwork().SetCategory(1) } `}\"");
  std::string joined;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += output[i];
  }
  logger::Debug("Output:\n" + joined);

  // The firewall reset has to precede the allow rules, since it would remove them. If it fails,
  // kDisableAllRules still turns off the rules that are left.
  const std::vector<Step> strict = {
      {"netsh int ip reset", "Killswitch: ip rules", Then::Continue},
      {"netsh winsock reset", "Killswitch: winsock rules", Then::Continue},
      {kReset, "Killswitch: advfw rules", Then::Continue},
      {kDisableAllRules, "Killswitch: disabling firewall rules", Then::Stop},
      {serviceRule(p), "Killswitch: service enable in", Then::Stop},
      {openvpnRule(p, "in"), "Killswitch: openvpn enable in", Then::Stop},
      {openvpnRule(p, "out"), "Killswitch: openvpn enable out", Then::Stop},
      {"netsh advfirewall set domainprofile firewallpolicy blockinbound,blockoutbound",
       "Killswitch: blocking domain profile", Then::Stop},
      {"netsh advfirewall set privateprofile firewallpolicy blockinbound,blockoutbound",
       "Killswitch: blocking private profile", Then::Stop},
      // The last step's failure carries no message of its own.
      {"netsh advfirewall set publicprofile firewallpolicy blockinbound,allowoutbound", "",
       Then::Stop},
  };
  return runSteps(p, strict);
}

// Undoes EnableReal, firewall first and categories second. A failed reset is the one error
// returned, and it leaves both backups in place for another try; later failures are logged and the
// rest still runs.
errortypes::Result<void> Manager::DisableReal() {
  std::lock_guard lock(mutex_);
  const CommandPaths p(paths_);
  if (auto ran = runStep(p, kReset, "Killswitch: firewall rules reset"); !ran) {
    return ran;
  }
  restoreFirewall(p);

  const fs::path backup = paths_.NetworkProfilesBackup();
  std::string text;
  if (auto read = platform::ReadFile(backup, kNetworkBackupLimit)) {
    text = std::move(*read);
  } else {
    logger::Error("Killswitch: network connection profiles list error",
                  {{"error", errortypes::PlainCause(read.error())}});
  }
  std::vector<NetworkConnectionProfile> saved;
  // On a decoding error the saved list stays empty, so no category is changed.
  if (auto decoded = profilesFromJson(text)) {
    saved = std::move(*decoded);
  } else {
    logger::Error("Killswitch: network connection profiles decoding list error",
                  {{"error", decoded.error()}});
  }
  for (const auto& profile : saved) {
    // Mirrors the filter in EnableReal, which changes only profiles stored with 0. The VPN's own
    // profile passes too and simply gets its stored 0 again.
    if (profile.Category != 0) continue;
    // The file is outside data by now: only a well-formed GUID reaches a command.
    if (!IsBracedGuid(profile.GUID)) {
      logger::Error("Killswitch: malformed network profile GUID", {{"guid", profile.GUID}});
      continue;
    }
    if (auto restored = setNetworkConnectionProfileCategory(profile.GUID, 0); !restored) {
      logger::Error("ncp category update", {{"error", restored.error()}});
    }
  }
  if (present(backup)) removeQuietly(backup);
  return {};
}

}  // namespace vpnombrix::killswitch
