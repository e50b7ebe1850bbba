#pragma once
// The endpoint groups' registration functions, one per file. Register (register.cpp) calls
// them in route-table order. A group that needs the shared objects keeps them by
// services.shared_from_this().

#include "handlers/router.hpp"
#include "handlers/services.hpp"

namespace vpnombrix::handlers {

// housekeeping.cpp: "/wakeup", "/ping", "/version", "/state" and the process's "/restart".
void RegisterRestart(Router& router, Services& services);
void RegisterHousekeeping(Router& router, Services& services);
// configuration.cpp: "/configuration" GET and POST.
void RegisterConfiguration(Router& router, Services& services);
// update.cpp: "/update".
void RegisterUpdate(Router& router, Services& services);
// launchd.cpp: "/launchd/load" and "/launchd/unload".
void RegisterLaunchd(Router& router, Services& services);

}  // namespace vpnombrix::handlers
