#pragma once
// Installs the control API on a router: the access gate, the Recovery and Errors middlewares,
// the lanes of the route groups and the routes of every endpoint group. Each endpoint group has
// a registration function of its own (routes.hpp), called from Register in a fixed order.

#include <memory>

#include "api/http_terms.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "api/services.hpp"

namespace vpnombrix::api {

// Called once at start-up, before the server starts. The routes keep services alive for as
// long as the router lives.
void Register(Router& router, Services& services);

// Lets the server serve by the router's plans: each request's dispatch, its lane of the request
// tasks, and who answers its body failures. The options keep the router alive.
void PlanRequests(ServerOptions& options, const std::shared_ptr<const Router>& router);

}  // namespace vpnombrix::api
