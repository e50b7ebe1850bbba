// The kill switch routes: status, enable (start or block), disable (end or unblock), config.
// Enable and disable first record the client's wish in killswitchEnabled, whatever follows.
#include <nlohmann/json.hpp>

#include "api/routes.hpp"
#include "logger/logger.hpp"

namespace vpnombrix::api {
namespace {

using Answer = nlohmann::ordered_json;

void answerResult(Context& ctx, const errortypes::Result<void>& result) {
  if (!result) {
    ctx.JSON(500, Answer{{"status", "error"}, {"error", errortypes::ErrorText(*result.error())}});
    return;
  }
  ctx.JSON(200, Answer{{"status", "ok"}});
}

void pfStatus(Context& ctx) {
  logger::Debug("Handler: /killswitch/status");
  // The kill switch always counts as available here, whatever its state.
  ctx.JSON(200, Answer{{"status", "ok"}, {"data", {{"enabled", true}}}});
}

void pfEnable(Context& ctx, Services& services, const std::vector<std::string>& apiAddresses) {
  logger::Debug("Handler: /killswitch/enable");
  logger::Info("Killswitch: enable");
  errortypes::Result<std::vector<std::string>> ips =
      services.providerServerIPs
          ? services.providerServerIPs()
          : errortypes::Fail(errortypes::PlainCause("provider client unavailable"));
  if (!ips) {
    answerResult(ctx, errortypes::Fail(ips.error()));
    return;
  }
  ips->insert(ips->end(), apiAddresses.begin(), apiAddresses.end());
  services.ServerIPs.Set(*ips);
  const bool isStart = ctx.Query("start") == "yes";
  answerResult(ctx, services.KillswitchManager->Enable(*ips, false, isStart));
}

void pfDisable(Context& ctx, Services& services) {
  logger::Debug("Handler: /killswitch/disable");
  logger::Info("Killswitch: disable");
  const bool isEnd = ctx.Query("end") == "yes";
  answerResult(ctx, services.KillswitchManager->Disable(isEnd));
}

void pfConfig(Context& ctx, Services& services) {
  logger::Debug("Handler: /killswitch/config");
  ctx.JSON(200, Answer{{"status", "ok"}, {"data", services.KillswitchManager->Config()}});
}

}  // namespace

void RegisterKillswitch(Router& router, Services& services) {
  auto shared = services.shared_from_this();
  // The API addresses as deployed, copied once: later rotation never changes this list.
  const std::vector<std::string> apiAddresses = services.Deployment().apiAddresses;
  router.GET("/killswitch/status", pfStatus, Dispatch::Quick);
  router.GET("/killswitch/enable", [shared, apiAddresses](Context& ctx) {
    shared->killswitchEnabled.store(true);
    pfEnable(ctx, *shared, apiAddresses);
  });
  router.GET("/killswitch/disable", [shared](Context& ctx) {
    shared->killswitchEnabled.store(false);
    pfDisable(ctx, *shared);
  });
  router.GET(
      "/killswitch/config", [shared](Context& ctx) { pfConfig(ctx, *shared); }, Dispatch::Quick);
}

}  // namespace vpnombrix::api
