/*
 * Installs or removes the TAP driver by running its installer tool and turns the outcome into the
 * exit status. The log, the root and the action are checked in that order, and a failure returns
 * before the tool is run.
 */
#include "command/command.hpp"
#include "installer/commands.hpp"
#include "installer/environment.hpp"

namespace vpnombrix::installer {

namespace {

constexpr std::string_view kPrefix = "TUNTAP Installer:";
constexpr std::string_view kHardwareId = "tap0901";
constexpr std::string_view kDriverInf = "OemVista.inf";

}  // namespace

int TunTap(const Invocation& invocation, Logger& log) {
  auto file = LogFile::Open(LogPath(kTunTapLog));
  if (!file) return kExitNoLog;
  CurrentLog current(log, *file);
  log.Print({kPrefix, "started"});

  auto root = RootDir(invocation.program);
  if (!root) {
    log.Print({root.error()});
    return kExitFatal;
  }
  log.Print({kPrefix, "root dir", *root});

  std::filesystem::path tuntapDir = TuntapDir(*root);
  std::string installer = TapInstallerPath(tuntapDir);
  log.Print({kPrefix, "installer path", installer});

  // The installer always names the action; without one there is nothing safe to do.
  if (!invocation.action) {
    log.Print({kPrefix, "no action given"});
    return kExitFatal;
  }

  // Any action other than "install" means removal, so a mistyped word removes the driver as well.
  bool install = *invocation.action == "install";
  std::vector<std::string> args =
      install
          ? std::vector<std::string>{"install", std::string(kDriverInf), std::string(kHardwareId)}
          : std::vector<std::string>{"remove", std::string(kHardwareId)};
  // The INF is passed as a bare file name, so the tool has to run in the driver's directory to
  // find it.
  platform::RunResult result =
      command::Command(installer, args).Dir(tuntapDir.string()).CombinedOutput();
  log.Print({kPrefix, install ? "install output:" : "uninstall output:", "\n", result.output});
  // When the helper was started through RunTool, this status is what gets logged there as a
  // command error.
  if (!result.Succeeded()) {
    log.Print({kPrefix, install ? "install error" : "uninstall error", result.FailureText()});
    return kExitFatal;
  }

  log.Print({kPrefix, "finished"});
  return kExitOk;
}

}  // namespace vpnombrix::installer
