/*
 * Plays the SOCKS5 server on loopback connections: acceptLoop hands each accepted socket to a
 * detached coroutine, and serveSocks, run as that coroutine, does the handshake, connects to the
 * origin and starts two relays, one per direction. Both relays share the two sockets, which close
 * once the later relay ends. Errors come back in an ErrorCode that the next await overwrites, not
 * as exceptions.
 */
#pragma once
// The SOCKS5 stand-in for Tor's port that the Tor proxy benchmarks relay through: CONNECT
// without authentication, every target sent to one loopback origin, and its accept loop.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace vpnombrix::bench {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// Copies one direction until it ends, then ends the other side's sending.
inline net::awaitable<void> relay(std::shared_ptr<tcp::socket> from,
                                  std::shared_ptr<tcp::socket> to) {
  ErrorCode ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  std::vector<char> buffer(65536);
  for (;;) {
    std::size_t n = co_await from->async_read_some(net::buffer(buffer), token);
    if (ec) break;
    co_await net::async_write(*to, net::buffer(buffer.data(), n), token);
    if (ec) break;
  }
  // Passes on only the end of sending: a client that has finished its request can still get the
  // answer through the other relay.
  to->shutdown(tcp::socket::shutdown_send, ec);
}

// SOCKS5 without authentication, CONNECT only; every target goes to the origin.
inline net::awaitable<void> serveSocks(tcp::socket client, tcp::endpoint origin) {
  ErrorCode ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  unsigned char greeting[2];
  co_await net::async_read(client, net::buffer(greeting), token);
  if (ec || greeting[0] != 5) co_return;
  // The second greeting byte counts the method bytes that follow; they are read to reach the
  // request, and their values do not matter.
  std::vector<unsigned char> methods(greeting[1]);
  co_await net::async_read(client, net::buffer(methods), token);
  const unsigned char chosen[2] = {5, 0};
  co_await net::async_write(client, net::buffer(chosen), token);
  unsigned char request[4];
  co_await net::async_read(client, net::buffer(request), token);
  if (ec || request[1] != 1) co_return;
  // A name (type 3) brings its own length byte: origin.bench gives 12, so 14 bytes are read with
  // the port.
  std::size_t addressBytes = request[3] == 1 ? 4 : request[3] == 4 ? 16 : 0;
  if (request[3] == 3) {
    unsigned char length = 0;
    co_await net::async_read(client, net::buffer(&length, 1), token);
    addressBytes = length;
  }
  std::vector<unsigned char> address(addressBytes + 2);  // and the port
  co_await net::async_read(client, net::buffer(address), token);
  if (ec) co_return;
  auto upstream = std::make_shared<tcp::socket>(client.get_executor());
  co_await upstream->async_connect(origin, token);
  const unsigned char reply[10] = {5, static_cast<unsigned char>(ec ? 5 : 0), 0, 1, 0, 0, 0, 0, 0,
                                   0};
  // Kept apart from ec, which still holds the result of the connect.
  ErrorCode replyError;
  co_await net::async_write(client, net::buffer(reply),
                            net::redirect_error(net::use_awaitable, replyError));
  if (ec || replyError) co_return;
  auto down = std::make_shared<tcp::socket>(std::move(client));
  net::co_spawn(down->get_executor(), relay(upstream, down), net::detached);
  co_await relay(down, upstream);
}

// The acceptor is held by reference and must outlive the loop. Closing it ends the loop; after
// another accept error the loop tries again.
template <typename Serve>
net::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Serve serve) {
  for (;;) {
    ErrorCode ec;
    tcp::socket socket(acceptor.get_executor());
    co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
    if (!acceptor.is_open()) co_return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    net::co_spawn(acceptor.get_executor(), serve(std::move(socket)), net::detached);
  }
}

}  // namespace vpnombrix::bench
