#include "handlers/register.hpp"

#include "handlers/access.hpp"
#include "handlers/routes.hpp"

namespace vpnombrix::handlers {

void Register(Router& router, Services& services) {
  router.SetGate(Authorized);
  router.Use(Recovery());
  router.Use(Errors());

  RegisterRestart(router, services);
  RegisterConfiguration(router, services);
  // "/events" comes with the event stream.
  RegisterStop(router, services);
  RegisterHousekeeping(router, services);
  RegisterUpdate(router, services);
  RegisterVPN(router, services);
  // "/tor" follows the VPN group.
  RegisterTor(router, services);
  // "/killswitch" comes after the VPN and Tor groups and before "/ipv6".
  RegisterKillswitch(router, services);
  RegisterLaunchd(router, services);
  // "/ombrix" follows "/launchd".
  RegisterOmbrix(router, services);
}

}  // namespace vpnombrix::handlers
