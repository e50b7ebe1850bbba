/*
 * Opens a TCP connection to a target through a SOCKS5 proxy, in one coroutine with a fixed order:
 * reach the proxy, greet it, read its choice of method, send the CONNECT request, read the reply.
 * New splits the proxy's address once, and Dial reuses the parts for each connection. A step that
 * fails ends the coroutine with an error under a common prefix. After success the next byte read
 * from the stream is the target's.
 */
#include "tor/socks5.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <vector>

namespace vpnombrix::tor {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Reply codes of the protocol, as the dialer reports them.
std::string replyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown code: {}", code);
  }
}

}  // namespace

errortypes::Result<Socks5Dialer> Socks5Dialer::New(const std::string& proxyAddress) {
  auto split = vpnombrix::net::SplitHostPort(proxyAddress);
  if (!split) return errortypes::Fail(split.error());
  return Socks5Dialer(proxyAddress, std::move(*split));
}

// The coroutine refers to stream and to the dialer itself, so both must outlive it; address is a
// copy kept in its frame.
net::awaitable<errortypes::Result<>> Socks5Dialer::Dial(boost::beast::tcp_stream& stream,
                                               std::string address,
                                               std::chrono::milliseconds limit) const {
  auto prefix = fmt::format("socks connect tcp {}->{}: ", proxy_, address);
  auto fail = [&](const std::string& why) -> errortypes::Result<> {
    return errortypes::Fail(errortypes::PlainCause(prefix + why));
  };
  // Sets a deadline counted anew from now. Without a limit the timer is switched off outright,
  // since a deadline set earlier on the stream would still apply.
  auto arm = [&] {
    if (limit.count() > 0) {
      stream.expires_after(limit);
    } else {
      stream.expires_never();
    }
  };
  auto target = vpnombrix::net::SplitHostPort(address);
  if (!target) co_return fail(errortypes::MessageOf(*target.error()));
  // The request gives a name's length in one byte, so a longer name cannot be encoded; it is
  // refused before anything is connected.
  if (target->host.size() > 255) co_return fail("FQDN too long");

  boost::system::error_code ec;
  // Errors land in ec instead of being thrown. Each operation below overwrites ec, so it must be
  // checked before the next one starts.
  auto token = net::redirect_error(net::use_awaitable, ec);
  tcp::resolver resolver(co_await net::this_coro::executor);
  arm();
  auto endpoints = co_await resolver.async_resolve(
      proxyHostPort_.host, std::to_string(proxyHostPort_.port), tcp::resolver::numeric_service,
      token);
  if (ec) co_return fail(fmt::format("dial tcp {}: {}", proxy_, ec.message()));
  co_await stream.async_connect(endpoints, token);
  if (ec) co_return fail(fmt::format("dial tcp {}: {}", proxy_, ec.message()));

  // Greeting: version 5, one method, "no authentication".
  std::array<std::uint8_t, 3> greeting{5, 1, 0};
  arm();
  co_await net::async_write(stream, net::buffer(greeting), token);
  if (ec) co_return fail(ec.message());
  std::array<std::uint8_t, 2> choice{};
  arm();
  co_await net::async_read(stream, net::buffer(choice), token);
  if (ec) co_return fail(ec.message());
  if (choice[0] != 5) co_return fail(fmt::format("unexpected protocol version {}", choice[0]));
  if (choice[1] != 0) co_return fail("no acceptable authentication methods");

  // CONNECT with the address as an IP literal where it is one, else as a name.
  std::vector<std::uint8_t> request{5, 1, 0};
  // Kept apart from ec: for a host name a failed parse is normal and merely selects the name form
  // below.
  boost::system::error_code parseError;
  auto ip = net::ip::make_address(target->host, parseError);
  if (!parseError && ip.is_v4()) {
    request.push_back(1);
    auto bytes = ip.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (!parseError && ip.is_v6()) {
    request.push_back(4);
    auto bytes = ip.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(target->host.size()));
    request.insert(request.end(), target->host.begin(), target->host.end());
  }
  // The port goes high byte first: 443 is sent as 1, 187.
  request.push_back(static_cast<std::uint8_t>(target->port >> 8));
  request.push_back(static_cast<std::uint8_t>(target->port & 0xff));
  arm();
  co_await net::async_write(stream, net::buffer(request), token);
  if (ec) co_return fail(ec.message());

  std::array<std::uint8_t, 4> reply{};
  arm();
  co_await net::async_read(stream, net::buffer(reply), token);
  if (ec) co_return fail(ec.message());
  if (reply[0] != 5) co_return fail(fmt::format("unexpected protocol version {}", reply[0]));
  if (reply[1] != 0) co_return fail("unknown error " + replyText(reply[1]));
  // Counts what follows the four fixed bytes: the bound address and two port bytes, so a name of 9
  // bytes gives 11. The content is not used, but unread bytes would later pass for the target's
  // first data.
  std::size_t rest = 0;
  switch (reply[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      std::array<std::uint8_t, 1> length{};
      arm();
      co_await net::async_read(stream, net::buffer(length), token);
      if (ec) co_return fail(ec.message());
      rest = length[0] + 2u;
      break;
    }
    default: co_return fail(fmt::format("unknown address type {}", reply[3]));
  }
  std::vector<std::uint8_t> bound(rest);
  arm();
  co_await net::async_read(stream, net::buffer(bound), token);
  if (ec) co_return fail(ec.message());
  // Clears the last step's deadline, which would otherwise strike during the caller's own use of
  // the stream.
  stream.expires_never();
  co_return errortypes::Result<>{};
}

}  // namespace vpnombrix::tor
