#pragma once
// Installs the control API on a router: the access gate, the Recovery and Errors middlewares
// and the routes of every endpoint group, in the order of the route table. Each endpoint group
// has a registration function of its own (routes.hpp), called from Register in table order.

#include <atomic>

#include "handlers/router.hpp"
#include "handlers/shared_state.hpp"

namespace vpnombrix::handlers {

// Called once at start-up, before the server starts. lastState and killswitchEnabled are kept
// by reference for the routes that read and write them; both outlive the router.
void Register(Router& router, LastState& lastState, std::atomic<bool>& killswitchEnabled);

}  // namespace vpnombrix::handlers
