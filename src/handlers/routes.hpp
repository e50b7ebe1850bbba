#pragma once
// The endpoint groups' registration functions, one per file. Register (register.cpp) calls
// them in route-table order.

#include "handlers/router.hpp"
#include "handlers/shared_state.hpp"

namespace vpnombrix::handlers {

// housekeeping.cpp: "/wakeup", "/ping", "/version", "/state" and the process's "/restart".
void RegisterRestart(Router& router);
void RegisterHousekeeping(Router& router, LastState& lastState);
// configuration.cpp: "/configuration" GET and POST.
void RegisterConfiguration(Router& router);
// update.cpp: "/update".
void RegisterUpdate(Router& router);
// launchd.cpp: "/launchd/load" and "/launchd/unload".
void RegisterLaunchd(Router& router);

}  // namespace vpnombrix::handlers
