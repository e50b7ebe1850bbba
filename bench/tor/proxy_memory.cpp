// Peak memory of the local HTTP proxy (tor::NewHTTPServer with its default options) under large
// bodies, and whether it still serves afterwards. The proxy runs in a child process of its own,
// forked before anything else starts, optionally under an address-space limit; this process
// plays the clients, a SOCKS5 stand-in for Tor and the origin, all on 127.0.0.1.
//
//   tor_proxy_memory [address-space limit of the proxy in MiB, 0 for none; default 0]
//                    [clients; default 16] [body MiB; default 64]
//
// Phase 1: the clients each send a request with a body of that size at once. Phase 2: as many
// requests at once whose answers from the origin have a body of that size. Then one small
// request must be answered. Prints the proxy's peak resident size (VmHWM) after each phase.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "socks_stand_in.hpp"
#include "tor/proxy.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

std::string peakOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "gone";
}

// The origin: answers "/big" with a body of bigBytes, anything else "ok". Reads the request's
// head only and closes after answering.
net::awaitable<void> serveOrigin(tcp::socket socket, std::size_t bigBytes) {
  ErrorCode ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  net::streambuf head;
  co_await net::async_read_until(socket, head, "\r\n\r\n", token);
  if (ec) co_return;
  std::string text(net::buffers_begin(head.data()), net::buffers_end(head.data()));
  bool big = text.starts_with("GET /big ");
  std::string answer =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", big ? bigBytes : 2);
  co_await net::async_write(socket, net::buffer(answer), token);
  if (big) {
    std::string piece(1 << 20, 'b');
    for (std::size_t sent = 0; sent < bigBytes && !ec; sent += piece.size()) {
      co_await net::async_write(socket, net::buffer(piece, std::min(piece.size(), bigBytes - sent)),
                                token);
    }
  } else {
    co_await net::async_write(socket, net::buffer(std::string("ok")), token);
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  while (!ec) co_await socket.async_read_some(net::buffer(sink), token);
}

using vpnombrix::bench::acceptLoop;
using vpnombrix::bench::serveSocks;

// One request on a fresh connection; the bytes that came back until the close.
std::size_t exchange(unsigned short port, const std::string& head, std::size_t bodyBytes) {
  net::io_context io;
  tcp::socket socket(io);
  ErrorCode ec;
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return 0;
  // A proxy that no longer serves leaves the connection open without a word.
  timeval wait{60, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  net::write(socket, net::buffer(head), ec);
  std::string piece(1 << 20, 'x');
  for (std::size_t sent = 0; sent < bodyBytes && !ec; sent += piece.size()) {
    net::write(socket, net::buffer(piece, std::min(piece.size(), bodyBytes - sent)), ec);
  }
  std::size_t received = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    std::size_t n = socket.read_some(net::buffer(buffer), ec);
    if (ec) break;
    received += n;
  }
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const long limitMiB = argc > 1 ? std::atol(argv[1]) : 0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 16;
  const std::size_t bodyBytes = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64ul) << 20;

  // The SOCKS stand-in's port is chosen here, before the fork, so that both sides know it.
  net::io_context io;
  tcp::acceptor socks(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  tcp::acceptor origin(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const auto socksPort = socks.local_endpoint().port();
  int ports[2];
  if (::pipe(ports) != 0) return 1;

  pid_t child = ::fork();
  if (child == 0) {
    if (limitMiB > 0) {
      rlimit limit{static_cast<rlim_t>(limitMiB) << 20, static_cast<rlim_t>(limitMiB) << 20};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    auto server =
        vpnombrix::tor::NewHTTPServer("127.0.0.1:0", fmt::format("127.0.0.1:{}", socksPort));
    if (!server) return 2;
    unsigned short port = (*server)->Port();
    if (::write(ports[1], &port, sizeof port) != sizeof port) return 3;
    try {
      (*server)->ListenAndServe("");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "proxy: loop ended: %s\n", e.what());
    }
    // The loop is gone: the listener stays open but nobody serves it, as in the service.
    ::pause();
    return 0;
  }
  unsigned short proxyPort = 0;
  if (::read(ports[0], &proxyPort, sizeof proxyPort) != sizeof proxyPort) return 4;

  const auto originEndpoint = origin.local_endpoint();
  net::co_spawn(
      io,
      acceptLoop(socks, [&](tcp::socket s) { return serveSocks(std::move(s), originEndpoint); }),
      net::detached);
  net::co_spawn(
      io, acceptLoop(origin, [&](tcp::socket s) { return serveOrigin(std::move(s), bodyBytes); }),
      net::detached);
  std::thread peers([&] { io.run(); });

  auto phase = [&](const char* name, auto request) {
    std::vector<std::thread> threads;
    std::vector<std::size_t> received(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] { received[static_cast<std::size_t>(i)] = request(); });
    }
    for (auto& t : threads) t.join();
    int answered = 0;
    for (auto n : received) answered += n > 0;
    std::printf("%-28s answered %2d of %2d   proxy peak %s\n", name, answered, clients,
                peakOf(child).c_str());
  };
  std::printf("proxy address-space limit: %s, %d clients, bodies of %zu MiB\n",
              limitMiB > 0 ? fmt::format("{} MiB", limitMiB).c_str() : "none", clients,
              bodyBytes >> 20);
  phase("large request bodies", [&] {
    return exchange(
        proxyPort,
        fmt::format("POST / HTTP/1.1\r\nHost: origin\r\nContent-Length: {}\r\n\r\n", bodyBytes),
        bodyBytes);
  });
  phase("large answers",
        [&] { return exchange(proxyPort, "GET /big HTTP/1.1\r\nHost: origin\r\n\r\n", 0); });
  std::size_t small = exchange(proxyPort, "GET / HTTP/1.1\r\nHost: origin\r\n\r\n", 0);
  std::printf("small request afterwards:    %s\n", small > 0 ? "answered" : "NOT answered");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  io.stop();
  peers.join();
  return small > 0 ? 0 : 1;
}
