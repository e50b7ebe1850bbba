// Liveness, version, announced state, the wake-up handshake and the process restart.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "event/event.hpp"
#include "api/routes.hpp"
#include "logger/logger.hpp"
#include "settings/version.hpp"

namespace vpnombrix::api {
namespace {

// The wake-up handshake waits up to kWakeupChecks checks, kWakeupPause apart, for a client
// confirmation younger than kAwakeFresh.
constexpr int kWakeupChecks = 50;
constexpr auto kWakeupPause = std::chrono::milliseconds(5);
constexpr auto kAwakeFresh = std::chrono::milliseconds(200);

void restartGet(Context&) {
  logger::Debug("Handler: /restart");
  // Ends the process at once: no answer, no clean-up. The service control manager or the
  // client brings the service back.
  std::_Exit(0);
}

void wakeupPost(Context& ctx) {
  logger::Debug("Handler: /wakeup");
  event::Event wakeup;
  wakeup.Type = "wakeup";
  std::move(wakeup).Publish();
  for (int i = 0; i < kWakeupChecks; ++i) {
    std::this_thread::sleep_for(kWakeupPause);
    if (std::chrono::system_clock::now() - event::LastAwake() < kAwakeFresh) {
      ctx.String(200, "");
      return;
    }
  }
  ctx.String(404, "");
}

void pingGet(Context& ctx) {
  logger::Debug("Handler: /ping");
  ctx.String(200, "");
}

void versionGet(Context& ctx) {
  logger::Debug("Handler: /version");
  ctx.Data(200, kRawTextType, kServiceVersion);
}

void stateGet(Context& ctx, LastState& lastState) {
  logger::Debug("Handler: /state");
  std::string appState = ctx.Query("state");
  if (auto serviceState = lastState.ClearUnless(appState)) {
    // The watcher sees the cleared state at its next tick and announces the current one again.
    logger::Info("State reset", {{"app_state", appState}, {"service_state", *serviceState}});
  }
  ctx.JSON(200, nlohmann::json(""));
}

}  // namespace

void RegisterRestart(Router& router, Services&) {
  router.GET("/restart", restartGet);
}

void RegisterHousekeeping(Router& router, Services& services) {
  router.POST("/wakeup", wakeupPost);
  router.GET("/ping", pingGet, Dispatch::Quick);
  router.GET("/version", versionGet, Dispatch::Quick);
  router.GET(
      "/state",
      [services = services.shared_from_this()](Context& ctx) {
        stateGet(ctx, services->lastState);
      },
      Dispatch::Quick);
}

}  // namespace vpnombrix::api
