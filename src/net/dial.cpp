/*
 * Splits "host:port" texts and tests whether a TCP connection to one can be opened. ProbeTcp
 * parses through SplitHostPort, then starts a connect, preceded by a lookup for a host name, on an
 * io_context local to the call. The handlers leave their outcome in one error code, read after the
 * loop stops.
 */
#include "net/dial.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vpnombrix::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

errortypes::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return errortypes::Fail(errortypes::PlainCause(fmt::format("address {}: {}", address, why)));
  };
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("missing port in address");
    }
    // For "[::1]:443" close is 4: the host is the 3 characters from 1, the port starts at 6.
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    // The split is at the last colon, so a bare "::1" leaves ":" as host and fails here instead of
    // passing as port 1.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit: "80x" fails on end, "70000" on the range.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("unknown port");
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

errortypes::Result<> ProbeTcp(const std::string& address, std::chrono::milliseconds timeout) {
  auto fail = [](const std::string& why) { return errortypes::Fail(errortypes::PlainCause(why)); };
  auto parts = SplitHostPort(address);
  if (!parts) return errortypes::Fail(parts.error());
  if (parts->host.empty()) return fail("missing host in address");
  asio::io_context ioc;
  tcp::socket socket(ioc);
  // Stands until a handler overwrites it, so a run cut short reads as a timeout.
  boost::system::error_code result = asio::error::timed_out;
  // An address is connected to as it is; only a host name goes through the resolver. Its
  // lookups run on a thread of its own, and under Wine's service manager the resolver's
  // clean-up was seen never to end, which left every probe of the service hanging.
  boost::system::error_code notNumeric;
  const auto ip = asio::ip::make_address(parts->host, notNumeric);
  // Declared outside the branch because destroying a resolver cancels its pending lookup.
  std::optional<tcp::resolver> resolver;
  if (!notNumeric) {
    socket.async_connect(tcp::endpoint(ip, parts->port),
                         [&](boost::system::error_code cec) { result = cec; });
  } else {
    resolver.emplace(ioc);
    resolver->async_resolve(
        parts->host, std::to_string(parts->port), tcp::resolver::numeric_service,
        [&](boost::system::error_code ec, const tcp::resolver::results_type& endpoints) {
          if (ec) {
            result = ec;
            return;
          }
          asio::async_connect(
              socket, endpoints,
              [&](boost::system::error_code cec, const tcp::endpoint&) { result = cec; });
        });
  }
  // The handlers run inside this call, on this thread; lookup and connect share the one limit. It
  // returns early once no work is left.
  ioc.run_for(timeout);
  if (result == asio::error::timed_out) return fail("i/o timeout");
  if (result) return fail(result.message());
  boost::system::error_code ignored;
  socket.close(ignored);
  return {};
}

}  // namespace vpnombrix::net
