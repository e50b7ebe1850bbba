#pragma once
// TCP connections with a time limit: the start-up self-test, the profile's server probe, the
// reachability measurement and the network-status check all need one.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::net {

struct HostPort {
  std::string host;  // may be empty (":port")
  std::uint16_t port = 0;
};

// Splits "host:port" ("[v6]:port" for IPv6 literals). A second colon outside brackets, a
// missing port or a port that is not a number up to 65535 is an error whose text names the
// address and says why ("address x: missing port in address").
[[nodiscard]] errortypes::Result<HostPort> SplitHostPort(std::string_view address);

// Opens a TCP connection to address ("host:port", the host a name or an address) within timeout
// and closes it again. The error's text says why, in the words people expect: "i/o timeout",
// what SplitHostPort found wrong with the address ("missing host in address" for an empty host),
// or the system's message for a refusal or a failed lookup.
[[nodiscard]] errortypes::Result<> ProbeTcp(const std::string& address,
                                            std::chrono::milliseconds timeout);

}  // namespace vpnombrix::net
