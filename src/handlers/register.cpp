#include "handlers/register.hpp"

#include "handlers/access.hpp"
#include "handlers/routes.hpp"

namespace vpnombrix::handlers {

void Register(Router& router, LastState& lastState, std::atomic<bool>& killswitchEnabled) {
  (void)killswitchEnabled;  // Read by the kill switch routes.
  router.SetGate(Authorized);
  router.Use(Recovery());
  router.Use(Errors());

  RegisterRestart(router);
  RegisterConfiguration(router);
  // "/events" and "/stop" come with the event stream and the VPN endpoints.
  RegisterHousekeeping(router, lastState);
  RegisterUpdate(router);
  RegisterLaunchd(router);
}

}  // namespace vpnombrix::handlers
