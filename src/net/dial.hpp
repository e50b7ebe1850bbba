#pragma once
// TCP connections with a time limit: the start-up self-test, the profile's server probe, the
// reachability measurement and the network-status check all need one.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::net {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[v6]:port"; nothing when the port or the host is missing.
std::optional<HostPort> SplitHostPort(std::string_view address);

// Opens a TCP connection to address ("host:port", the host a name or an address) within timeout
// and closes it again. The error's text says why, in the words people expect: "i/o timeout",
// "missing port in address", or the system's message for a refusal or a failed lookup.
[[nodiscard]] errortypes::Result<> ProbeTcp(const std::string& address,
                                            std::chrono::milliseconds timeout);

}  // namespace vpnombrix::net
