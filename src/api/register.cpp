#include "api/register.hpp"

#include "http/access.hpp"
#include "api/routes.hpp"
#include "api/system_routes.hpp"

namespace vpnombrix::api {
namespace {

// Each route group runs its requests in a lane of its own, so that a group whose requests all
// wait on one stalled thing (a provider that never answers, a page that never loads, a tool that
// hangs, a lock held meanwhile) holds only its own share of the request workers and never one
// that another group needs. The shares add up to no more than the pool's workers
// (TaskPoolLimits::maxWorkers); a burst past a group's share waits for it without holding a
// worker, and past the waiting limit it is answered "busy".
void addLanes(Router& router) {
  // "/configuration", "/stop", "/wakeup", "/update", "/restart" and the quick housekeeping.
  // Every client's wake-up handshake may arrive at once (about 250 ms each): they all wait, as
  // many as the pool's queue holds, rather than being answered "busy".
  router.OtherRoutes({.running = 8, .waiting = 1024});
  router.Group("/vpn", {.running = 8, .waiting = 64});
  router.Group("/tor", {.running = 2, .waiting = 16});
  // A page may take its whole time limit: starting and stopping Tor never waits for pages.
  router.Group("/tor/page", {.running = 4, .waiting = 32});
  router.Group("/killswitch", {.running = 6, .waiting = 32});
  router.Group("/ipv6", {.running = 2, .waiting = 16});
  router.Group("/launchd", {.running = 2, .waiting = 16});
  // The provider routes: most wait on the provider, some on one shared lock besides.
  router.Group("/ombrix", {.running = 16, .waiting = 64});
  router.Group("/tap", {.running = 2, .waiting = 16});
  // Up to six connection attempts of 1 s each when the machine is offline.
  router.Group("/net-status", {.running = 2, .waiting = 32});
  router.Group("/timezone", {.running = 2, .waiting = 16});
}

}  // namespace

void Register(Router& router, Services& services) {
  router.SetGate(Authorized);
  router.Use(Recovery());
  router.Use(Errors());
  addLanes(router);

  RegisterRestart(router, services);
  RegisterNetStatus(router, {.serversToTest = ServersToTest(services.Deployment())});
  RegisterConfiguration(router, services);
  RegisterEvents(router, services);
  RegisterStop(router, services);
  RegisterHousekeeping(router, services);
  RegisterUpdate(router, services);
  RegisterVPN(router, services);
  // "/tor" follows the VPN group.
  RegisterTor(router, services);
  RegisterKillswitch(router, services);
  RegisterIPv6(router);
  RegisterLaunchd(router, services);
  RegisterOmbrix(router, services);
  RegisterTapAndTimezone(router);
}

void PlanRequests(ServerOptions& options, const std::shared_ptr<const Router>& router) {
  options.tasks.lanes = router->Lanes();
  options.plan = [router](const Context& ctx) { return router->Plan(ctx); };
}

}  // namespace vpnombrix::api
