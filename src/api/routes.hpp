#pragma once
// The endpoint groups' registration functions, one per file. Register (register.cpp) calls
// them in a fixed order. A group that needs the shared objects keeps them by
// services.shared_from_this().

#include "api/http_terms.hpp"
#include "http/router.hpp"
#include "api/services.hpp"

namespace vpnombrix::api {


// housekeeping.cpp: "/wakeup", "/ping", "/version", "/state" and the process's "/restart".
void RegisterRestart(Router& router, Services& services);
void RegisterHousekeeping(Router& router, Services& services);
// configuration.cpp: "/configuration" GET and POST.
void RegisterConfiguration(Router& router, Services& services);
// events.cpp: "/events", the WebSocket event stream.
void RegisterEvents(Router& router, Services& services);
// vpn.cpp: "/stop" (every profile), and "/vpn/status", "/vpn/start", "/vpn/stop" and
// "/vpn/connected".
void RegisterStop(Router& router, Services& services);
void RegisterVPN(Router& router, Services& services);
// Stops every registered profile with notify set, in the registry's order, ignoring failures
// ("/stop" and the service's shutdown).
void StopAllProfiles(const profile::Profiles& profiles);
// update.cpp: "/update".
void RegisterUpdate(Router& router, Services& services);
// killswitch.cpp: "/killswitch/status", "/enable", "/disable" and "/config".
void RegisterKillswitch(Router& router, Services& services);
// launchd.cpp: "/launchd/load" and "/launchd/unload".
void RegisterLaunchd(Router& router, Services& services);
// ombrix.cpp: the provider routes under "/ombrix".
void RegisterOmbrix(Router& router, Services& services);
// tor.cpp: "/tor/start", "/tor/stop" and "/tor/page".
void RegisterTor(Router& router, Services& services);

}  // namespace vpnombrix::api
