#pragma once
// Who may use the control API: requests that present the access key. The key travels as
// "Authorization: Bearer <key>"; the event stream, whose browser-side clients cannot set
// headers on a WebSocket, may give it as the query value "key" instead.

#include "http/context.hpp"

namespace vpnombrix::http {

// The path whose requests may carry the key in the query.
inline constexpr const char* kEventsPath = "/events";

// The key presented by a request: the bearer token of its Authorization header, else (for
// the event stream only) its "key" query value; empty when it presents none.
std::string PresentedKey(const Context& ctx);

// Whether the request presents the current access key (compared in constant time). The answer
// is kept with the request: a second look at the same request gives the same answer at no cost.
bool Authorized(const Context& ctx);

}  // namespace vpnombrix::http
