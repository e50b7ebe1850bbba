#include "net/dial.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vpnombrix::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<HostPort> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // "[v6]:port": the brackets must close right before the port's colon.
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

errortypes::Result<> ProbeTcp(const std::string& address, std::chrono::milliseconds timeout) {
  auto fail = [](const std::string& why) { return errortypes::Fail(errortypes::PlainCause(why)); };
  auto parts = SplitHostPort(address);
  if (!parts) return fail("missing port in address");
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::socket socket(ioc);
  boost::system::error_code result = asio::error::timed_out;
  resolver.async_resolve(
      parts->host, parts->port,
      [&](boost::system::error_code ec, const tcp::resolver::results_type& endpoints) {
        if (ec) {
          result = ec;
          return;
        }
        asio::async_connect(socket, endpoints,
                            [&](boost::system::error_code cec, const tcp::endpoint&) { result = cec; });
      });
  ioc.run_for(timeout);
  if (result == asio::error::timed_out) return fail("i/o timeout");
  if (result) return fail(result.message());
  boost::system::error_code ignored;
  socket.close(ignored);
  return {};
}

}  // namespace vpnombrix::net
