// The macOS launch agent of the client. Windows has neither "cp" nor "rm", so there both
// routes only log their error; the client still gets "ok".
#include "command/command.hpp"
#include "api/routes.hpp"
#include "logger/logger.hpp"

namespace vpnombrix::api {
namespace {

constexpr const char* kAgentSource =
    "/Applications/VPN Ombrix.app/Contents/Resources/vpnombrix-client.plist";
constexpr const char* kAgentDir = "/Library/LaunchAgents";
constexpr const char* kInstalledAgent = "/Library/LaunchAgents/vpnombrix-client.plist";

void runLogged(const command::Cmd& cmd, const std::string& message) {
  auto result = cmd.CombinedOutput();
  if (!result.Succeeded()) {
    logger::Error(message + result.output,
                  {{"error", errortypes::PlainCause(result.FailureText())}});
  }
}

void launchdLoad(Context& ctx) {
  logger::Debug("Handler: /launchd/load");
  runLogged(command::Command("cp", {kAgentSource, kAgentDir}), "Launchd: load error - ");
  ctx.JSON(200, nlohmann::json{{"status", "ok"}});
}

void launchdUnload(Context& ctx) {
  logger::Debug("Handler: /launchd/unload");
  runLogged(command::Command("rm", {kInstalledAgent}), "Launchd: unload error - ");
  ctx.JSON(200, nlohmann::json{{"status", "ok"}});
}

}  // namespace

void RegisterLaunchd(Router& router, Services&) {
  router.GET("/launchd/load", launchdLoad);
  router.GET("/launchd/unload", launchdUnload);
}

}  // namespace vpnombrix::api
