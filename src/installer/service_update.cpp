/*
 * Swaps in a new service executable, or takes the service down before an uninstall. Both commands
 * begin a session, close processes and stop the service under its two names; the update then
 * replaces the file and starts the service, while the uninstall deletes the registrations and
 * removes the driver. File failures end the update with kExitFatal, but tool failures are only
 * logged, so PreUninstall returns kExitOk once its session has begun.
 */
#include <array>
#include <thread>

#include "installer/commands.hpp"
#include "installer/environment.hpp"
#include "installer/files.hpp"
#include "installer/session.hpp"
#include "installer/tools.hpp"

namespace vpnombrix::installer {
namespace fs = std::filesystem;

namespace {

// The update leaves the client, vpnombrix.exe, running; the uninstall list adds it.
constexpr std::array<std::string_view, 2> kUpdateCloseNames = {"openvpn.exe",
                                                               "vpnombrix-service.exe"};
constexpr std::array<std::string_view, 3> kUninstallCloseNames = {"openvpn.exe", "vpnombrix.exe",
                                                                  "vpnombrix-service.exe"};
constexpr std::array<std::string_view, 1> kOpenVpnName = {"openvpn.exe"};

}  // namespace

int ServiceUpdate(const Invocation& invocation, Logger& log) {
  auto session = Session::Begin(log, kServiceUpdateLog, invocation);
  if (!session) return Session::ExitStatus(session.error());
  const fs::path& root = (*session)->Root();
  const std::string& sc = (*session)->Sc();

  // Closing the processes is what frees the executable; no pause is needed after it.
  ForceClose(log, kPreUninstallPrefix, kUpdateCloseNames);
  ServiceControl(log, kPreUninstallPrefix, sc, {"stop", std::string(kOldServiceName)});
  ServiceControl(log, kPreUninstallPrefix, sc, {"stop", std::string(kServiceName)});

  // Read in full first, so a missing or unreadable new file ends the update before the installed
  // one is touched.
  auto content = ReadWholeFile(root / kNewServiceExe);
  if (!content) {
    log.Print({"new svc read", content.error()});
    return kExitFatal;
  }
  // Written beside the old executable and renamed over it, so a failure at any point leaves
  // the installed executable in place. A missing installed executable fails as its deletion
  // would have.
  auto replaced = ReplaceExecutable(root / kServiceExe, *content, Target::MustExist);
  if (!replaced) {
    // The error's type only picks the log label; the exit status is the same for both.
    bool writing = dynamic_cast<const ReplaceWriteError*>(replaced.error().get()) != nullptr;
    log.Print({writing ? "svc update" : "svc remove", replaced.error()});
    return kExitFatal;
  }

  ServiceControl(log, kPostInstallPrefix, sc, {"start", std::string(kServiceName)});

  // The replacement is already done here, yet a failure still gives kExitFatal, which makes
  // PostInstall return early too.
  if (auto removed = RemoveFile(root / kNewServiceExe); !removed) {
    log.Print({"new svc file remove", removed.error()});
    return kExitFatal;
  }
  return kExitOk;
}

int PreUninstall(const Invocation& invocation, Logger& log) {
  auto session = Session::Begin(log, kPreUninstallLog, invocation);
  if (!session) return Session::ExitStatus(session.error());
  const fs::path& root = (*session)->Root();
  const std::string& sc = (*session)->Sc();
  const std::string self = (root / kPivexExe).string();

  ForceClose(log, kPreUninstallPrefix, kUninstallCloseNames);
  ServiceControl(log, kPreUninstallPrefix, sc, {"stop", std::string(kOldServiceName)});
  ServiceControl(log, kPreUninstallPrefix, sc, {"stop", std::string(kServiceName)});
  std::this_thread::sleep_for(invocation.serviceStopWait);
  ServiceControl(log, kPreUninstallPrefix, sc, {"delete", std::string(kOldServiceName)});
  ServiceControl(log, kPreUninstallPrefix, sc, {"delete", std::string(kServiceName)});
  ForceClose(log, kPreUninstallPrefix, kOpenVpnName);
  // Runs twice, with processes closed before each run; a failure of either is logged and does not
  // change the exit status.
  RunTool(log, kPreUninstallPrefix, self, {"tuntap", "uninstall"});
  ForceClose(log, kPreUninstallPrefix, kUninstallCloseNames);
  RunTool(log, kPreUninstallPrefix, self, {"tuntap", "uninstall"});
  return kExitOk;
}

}  // namespace vpnombrix::installer
