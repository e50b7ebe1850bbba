/*
 * Takes the machine from freshly copied files to a running service: old registrations are stopped
 * and deleted, the executable is put in place, then the service is created and started. Tool
 * failures are just logged, while a session, data directory or service update failure returns
 * early. The driver is reinstalled on a second thread that shares the log and the root with these
 * steps and is joined before the old settings are migrated.
 */
#include <exception>
#include <filesystem>
#include <thread>

#include "installer/commands.hpp"
#include "installer/environment.hpp"
#include "installer/files.hpp"
#include "installer/migration.hpp"
#include "installer/session.hpp"
#include "installer/tools.hpp"
#include "platform/registry.hpp"
#include "platform/system.hpp"

namespace vpnombrix::installer {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLayersKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
constexpr std::string_view kRunAsInvoker = "RunAsInvoker";

// Lets the client start without asking for elevation. The key is only opened, never created.
void setCompatibilityFlag(Logger& log, const fs::path& root) {
  namespace registry = platform::registry;
  auto key = registry::Key::Open(registry::Hive::CurrentUser, std::string(kLayersKey));
  if (!key) {
    log.Print({"Registry open error:", key.error()});
    return;
  }
  // The value is named after the client's full path, so it holds for this install root alone.
  if (auto error = key->SetString((root / kClientExe).string(), std::string(kRunAsInvoker))) {
    log.Print({"Registry write error:", error});
  }
}

// Removes and reinstalls the driver through the helper's own "tuntap" command, each run with
// its own log. Runs beside the service steps of post-install.
void tapTask(Logger& log, const fs::path& root) {
  // An exception leaving a thread function ends the whole process through std::terminate, so it is
  // turned into a log line here.
  try {
    const std::string self = (root / kPivexExe).string();
    // The result is not looked at, so the install still runs when there was no driver to remove.
    RunTool(log, kPostInstallPrefix, self, {"tuntap", "uninstall"});
    RunTool(log, kPostInstallPrefix, self, {"tuntap", "install"});
  } catch (const std::exception& e) {
    log.Print({kPostInstallPrefix, "TAP task failure:", e.what()});
  }
}

// A fresh installation brings only the new executable: it is put in place under the
// service's name.
void installNewServiceExecutable(Logger& log, const fs::path& root) {
  log.Print({kPostInstallPrefix, "no vpnombrix-service.exe"});
  std::error_code error;
  if (!fs::exists(root / kNewServiceExe, error)) return;
  log.Print({kPostInstallPrefix, "found vpnombrix-service-new.exe"});
  auto content = ReadWholeFile(root / kNewServiceExe);
  if (!content) {
    log.Print({kPostInstallPrefix, "vpnombrix-service-new.exe read error: ", content.error()});
    return;
  }
  if (auto replaced = ReplaceExecutable(root / kServiceExe, *content, Target::MayBeMissing);
      !replaced) {
    log.Print({kPostInstallPrefix, "vpnombrix-service.exe write error: ", replaced.error()});
    return;
  }
  // Removed last, so a failed read or write above leaves the new file for another try.
  if (auto removed = RemoveFile(root / kNewServiceExe); !removed) {
    log.Print({kPostInstallPrefix, "vpnombrix-service-new.exe remove error: ", removed.error()});
  }
}

}  // namespace

int PostInstall(const Invocation& invocation, Logger& log) {
  // Must be declared before the driver thread: root refers into the session, and the thread has to
  // be joined before the session is destroyed.
  auto session = Session::Begin(log, kPostInstallLog, invocation);
  if (!session) return Session::ExitStatus(session.error());
  const fs::path& root = (*session)->Root();
  const std::string& sc = (*session)->Sc();

  setCompatibilityFlag(log, root);

  fs::path dataDir = platform::MachineDir();
  std::error_code error;
  if (!fs::exists(dataDir, error)) {
    fs::create_directories(dataDir, error);
    if (error) {
      log.Print({kPostInstallPrefix, "data directory creation error:", error});
      return kExitFatal;
    }
  }

  ForceClose(log, kPostInstallPrefix, kServicesNames);
  ServiceControl(log, kPostInstallPrefix, sc, {"stop", std::string(kOldServiceName)});
  ServiceControl(log, kPostInstallPrefix, sc, {"stop", std::string(kServiceName)});
  ForceClose(log, kPostInstallPrefix, kServicesNames);

  // Joined before the migration, or on any early return (its lines then still reach the
  // post-install log, which is current again by then).
  std::jthread tap([&log, &root] { tapTask(log, root); });

  ServiceControl(log, kPostInstallPrefix, sc, {"stop", std::string(kOldServiceName)});
  ServiceControl(log, kPostInstallPrefix, sc, {"stop", std::string(kServiceName)});
  // The stop command returns once the request is sent, not when the service has ended, so it gets
  // time before it is deleted.
  std::this_thread::sleep_for(invocation.serviceStopWait);
  ServiceControl(log, kPostInstallPrefix, sc, {"delete", std::string(kOldServiceName)});
  ServiceControl(log, kPostInstallPrefix, sc, {"delete", std::string(kServiceName)});
  ForceClose(log, kPostInstallPrefix, kServicesNames);

  if (fs::exists(root / kServiceExe, error)) {
    // ServiceUpdate makes its own log current, so lines from the driver thread can land there
    // meanwhile. Its start of the service may fail because the registration was deleted above;
    // that is only logged, and the create and start below follow.
    if (int status = ServiceUpdate(invocation, log); status != kExitOk) return status;
  } else {
    installNewServiceExecutable(log, root);
  }

  ServiceControl(log, kPostInstallPrefix, sc,
                 {"create", std::string(kServiceName), "binpath=", (root / kServiceExe).string(),
                  "start=", "auto"});
  ServiceControl(log, kPostInstallPrefix, sc, {"start", std::string(kServiceName)});

  tap.join();
  log.Print({"--- MIGRATING FROM OLD VERSION ---"});
  OldVersionMigration(log);
  return kExitOk;
}

}  // namespace vpnombrix::installer
