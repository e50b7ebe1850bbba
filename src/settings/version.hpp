#pragma once
// The service's version: logged at start-up, answered by "/version" and given to the provider's
// API client.

namespace vpnombrix {

inline constexpr const char* kServiceVersion = "3.3.6";

}  // namespace vpnombrix
