#pragma once
// Installs the control API on a router: the access gate, the Recovery and Errors middlewares
// and the routes of every endpoint group, in the order of the route table. Each endpoint group
// has a registration function of its own (routes.hpp), called from Register in table order.

#include "handlers/router.hpp"
#include "handlers/services.hpp"

namespace vpnombrix::handlers {

// Called once at start-up, before the server starts. The routes keep services alive for as
// long as the router lives.
void Register(Router& router, Services& services);

}  // namespace vpnombrix::handlers
