#pragma once
// The route groups are written in the HTTP server's terms: Context, Router, Request, the
// middlewares and the HTTP vocabulary (http::verb, http::status, ...).

#include "http/context.hpp"
#include "http/router.hpp"

namespace vpnombrix::api {
using namespace vpnombrix::http;
}  // namespace vpnombrix::api
