// The system settings routes: reachability, IPv6, the TAP driver and the system time zone.
// Each runs on a request task of its own; the tools they run have no time limit.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "command/command.hpp"
#include "api/system_routes.hpp"
#include "api/timezones.hpp"
#include "killswitch/text.hpp"
#include "logger/logger.hpp"
#include "net/dial.hpp"
#include "utils/system_paths.hpp"
#include "utils/text.hpp"

namespace vpnombrix::api {
namespace {

// A dictionary answer: its members are written in alphabetical order.
using Answer = nlohmann::json;

// The registry value that switches the IPv6 components of Windows: all off, or all on.
constexpr const char* kIPv6Off =
    "reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters /v DisabledComponents "
    "/t REG_DWORD /d 0x000000FF /f";
constexpr const char* kIPv6On =
    "reg add HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters /v DisabledComponents "
    "/t REG_DWORD /d 0 /f";

// What "/tap/check" looks for: the TAP-Windows driver in the driver list, then an adapter of it
// in the network adapter list (both case-sensitive).
constexpr std::string_view kTapDriver = "tap0901";
constexpr std::string_view kTapAdapter = "TAP-Windows";

// The time-zone tool, found on the search path, and the labels before the names it prints.
constexpr const char* kSystemSetup = "systemsetup";
constexpr std::string_view kGetLabel = "Time Zone:";
constexpr std::string_view kSetLabel = "Set TimeZone:";

std::string withoutPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(utils::TrimSpace(text));
}

void netStatus(Context& ctx, const SystemRoutes& options) {
  logger::Debug("Handler: /net-status");
  for (const auto& address : options.serversToTest) {
    // Every failure (refused, unreachable, out of time, a malformed address) just moves on.
    if (net::ProbeTcp(address, options.connectTimeout)) {
      logger::Debug("Handler: /net-status: online");
      ctx.JSON(200, Answer{{"status", "online"}});
      return;
    }
  }
  logger::Debug("Handler: /net-status: offline");
  ctx.JSON(200, Answer{{"status", "offline"}});
}

// "/ipv6/enable" switches the IPv6 components of Windows off and "/ipv6/disable" switches them
// back on (the route names are the client's). Only "force" exactly "1" changes anything.
void ipv6(Context& ctx, bool enable) {
  logger::Debug(enable ? "Handler: /ipv6/enable" : "Handler: /ipv6/disable");
  if (ctx.Query("force") == "1") {
    const std::string cmd = killswitch::PathText(utils::CommandInterpreterPath());
    const std::vector<std::string> args{"/c", enable ? kIPv6Off : kIPv6On};
    logger::Info(killswitch::FormatArgs({cmd, args[0], args[1]}));
    const platform::RunResult run = command::Command(cmd, args).Output();
    if (!run.Succeeded()) {
      const std::string failure = run.FailureText();
      // Both routes log the same message; the output goes only to the log.
      logger::Error(fmt::format("IPv6 enable error:\n{}", run.output),
                    {{"error", errortypes::PlainCause(failure)}});
      ctx.JSON(500, Answer{{"error", failure}, {"status", "error"}});
      return;
    }
    if (enable) logger::Info("IPv6: enabled");
  }
  if (!enable) logger::Info("IPv6: disabled");
  ctx.JSON(200, Answer{{"status", "ok"}});
}

// Whether the TAP-Windows driver is present. A failure of either tool counts as present.
void tapCheck(Context& ctx) {
  logger::Debug("Handler: /tap/check");
  const platform::RunResult drivers =
      command::Command(killswitch::PathText(utils::WindirPath({"System32", "driverquery.exe"})), {})
          .CombinedOutput();
  logger::Debug("driverquery.exe", {{"output", drivers.output}});
  if (!drivers.Succeeded()) {
    ctx.JSON(200, Answer{{"available", true}});
    logger::Error("CheckTAPDriver Error",
                  {{"error", errortypes::PlainCause(drivers.FailureText())}});
    return;
  }
  if (drivers.output.find(kTapDriver) == std::string::npos) {
    ctx.JSON(200, Answer{{"available", false}});
    return;
  }
  const platform::RunResult adapters =
      command::Command(killswitch::PathText(utils::WindirPath({"System32", "wbem", "WMIC.exe"})),
                       {"nic", "get", "Name"})
          .CombinedOutput();
  logger::Debug("wmic.exe", {{"output", adapters.output}});
  if (!adapters.Succeeded()) {
    ctx.JSON(200, Answer{{"available", true}});
    // Unlike the driver list's, this failure is logged without its text.
    logger::Error("CheckTAPDriver Error (2)");
    return;
  }
  if (adapters.output.find(kTapAdapter) == std::string::npos) {
    ctx.JSON(200, Answer{{"available", false}});
    return;
  }
  logger::Debug("CheckTAPDriver Found");
  ctx.JSON(200, Answer{{"available", true}});
}

// The answer for the IANA name that the time-zone tool reported: the name with its Windows name,
// or 500 when the table does not know it.
void answerZone(Context& ctx, const Timezones& timezones, const std::string& name) {
  if (auto windows = timezones.WindowsName(name)) {
    ctx.JSON(200,
             Answer{{"status", "ok"}, {"unix_timezone", name}, {"windows_timezone", *windows}});
    return;
  }
  logger::Error("GET Timezone not found: " + name);
  ctx.JSON(500, Answer{{"error", "Timezone not found: " + name}, {"status", "error"}});
}

void timezoneGet(Context& ctx, const Timezones& timezones) {
  logger::Debug("Handler: /timezone/get");
  const platform::RunResult run = command::Command(kSystemSetup, {"-gettimezone"}).CombinedOutput();
  if (!run.Succeeded()) {
    const std::string failure = run.FailureText();
    logger::Error("GET Timezone Exec Error", {{"error", errortypes::PlainCause(failure)}});
    ctx.JSON(500, Answer{{"error", "Timezone exec error: " + failure}, {"status", "error"}});
    return;
  }
  answerZone(ctx, timezones, withoutPrefix(run.output, kGetLabel));
}

void timezoneSet(Context& ctx, const Timezones& timezones) {
  logger::Debug("Handler: /timezone/set");
  const std::string tz(utils::TrimSpace(ctx.Query("tz")));
  // Only a key of the table ever reaches the tool's command line, never the client's text.
  const std::optional<std::string_view> normalized = timezones.Normalized(tz);
  if (!normalized) {
    logger::Error("SET Timezone not found: " + tz);
    ctx.JSON(500, Answer{{"error", "Timezone not found: " + tz}, {"status", "error"}});
    return;
  }
  const std::string zone(*normalized);
  const platform::RunResult run =
      command::Command(kSystemSetup, {"-settimezone", zone}).CombinedOutput();
  if (!run.Succeeded()) {
    const std::string failure = run.FailureText();
    logger::Error("SET Timezone Exec Error", {{"error", errortypes::PlainCause(failure)}});
    ctx.JSON(500, Answer{{"error", "Timezone exec error: " + failure},
                         {"output", run.output},
                         {"status", "error"},
                         {"timezone", zone}});
    return;
  }
  answerZone(ctx, timezones, withoutPrefix(run.output, kSetLabel));
}

}  // namespace

void RegisterNetStatus(Router& router, const SystemRoutes& options) {
  router.GET("/net-status", [options](Context& ctx) { netStatus(ctx, options); });
}

void RegisterIPv6(Router& router) {
  router.GET("/ipv6/enable", [](Context& ctx) { ipv6(ctx, true); });
  router.GET("/ipv6/disable", [](Context& ctx) { ipv6(ctx, false); });
}

void RegisterTapAndTimezone(Router& router) {
  router.GET("/tap/check", tapCheck);
  auto timezones = std::make_shared<const Timezones>();
  router.GET("/timezone/get", [timezones](Context& ctx) { timezoneGet(ctx, *timezones); });
  router.GET("/timezone/set", [timezones](Context& ctx) { timezoneSet(ctx, *timezones); });
}

std::vector<std::string> ServersToTest(const settings::Deployment& deployment) {
  std::vector<std::string> servers;
  auto add = [&](const std::string& address) {
    if (address.empty()) return;
    // A port of its own ("host:port", "[v6]:port") is kept; a bare host gets 443.
    bool hasPort = net::SplitHostPort(address).has_value();
    servers.push_back(hasPort ? address : address + ":443");
  };
  const auto& api = deployment.apiAddresses;
  for (std::size_t index : {2U, 3U, 1U, 0U}) {
    if (index < api.size()) add(api[index]);
  }
  add(deployment.providerAddress);
  add(deployment.resolverAddress);
  return servers;
}

void RegisterSystem(Router& router, const SystemRoutes& options) {
  RegisterNetStatus(router, options);
  RegisterIPv6(router);
  RegisterTapAndTimezone(router);
}

}  // namespace vpnombrix::api
