#pragma once
// Socket options that differ between the systems.

#include <cstdint>
#include <system_error>

namespace vpnombrix::platform {

// Prepares an open, not yet bound listening socket so that no other process can bind the same
// address and port beside it: exclusive address use on Windows (where address reuse would let
// another process share the port and read the clients' requests), address reuse here, where it
// only allows a quick restart over connections still in TIME_WAIT and never a second listener.
[[nodiscard]] std::error_code PrepareListener(std::uintptr_t socket);

}  // namespace vpnombrix::platform
