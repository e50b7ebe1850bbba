// Throughput and latency of GET requests through the local HTTP proxy into Tor's port
// (tor::NewHTTPServer on 127.0.0.1), beside the same requests sent straight to the origin, in
// one run. A SOCKS5 responder made here stands in for Tor: it sends every CONNECT, whatever the
// name, to a loopback origin that answers a fixed page. Every request has a connection of its
// own, since the proxy serves one request per connection; the direct requests do the same
// ("Connection: close"), so the ratio is the cost of the proxy and the SOCKS hop.
//
// The phases alternate (direct, proxy, direct, proxy, ...) so that a change in the machine's
// load meanwhile touches both. Everything stays on 127.0.0.1.
//
//   tor_proxy_bench [seconds per phase, default 3] [clients, default 8] [body bytes, default 4096]
//                   [rounds, default 2]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "socks_stand_in.hpp"
#include "tor/proxy.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The origin: reads a request's head, answers the page and closes.
net::awaitable<void> serveOrigin(tcp::socket socket, std::shared_ptr<const std::string> answer) {
  ErrorCode ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  net::streambuf head;
  co_await net::async_read_until(socket, head, "\r\n\r\n", token);
  if (ec) co_return;
  co_await net::async_write(socket, net::buffer(*answer), token);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Waits for the peer's close, so that the origin is not the side left in TIME_WAIT.
  char sink[512];
  while (!ec) co_await socket.async_read_some(net::buffer(sink), token);
}

using vpnombrix::bench::acceptLoop;
using vpnombrix::bench::serveSocks;

struct Phase {
  std::vector<double> latenciesMs;
  std::size_t errors = 0;
  double seconds = 0;
};

// clients threads, each sending request on a fresh connection and reading the answer to the
// close, until the phase ends.
Phase load(unsigned short port, const std::string& request, std::size_t expectBytes, double seconds,
           int clients) {
  std::vector<Phase> perClient(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      net::io_context io;
      tcp::endpoint target(net::ip::make_address_v4("127.0.0.1"), port);
      std::string answer;
      Phase& mine = perClient[static_cast<std::size_t>(i)];
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        ErrorCode ec;
        tcp::socket socket(io);
        socket.connect(target, ec);
        if (!ec) socket.set_option(tcp::no_delay(true), ec);
        if (!ec) net::write(socket, net::buffer(request), ec);
        answer.clear();
        if (!ec) {
          net::read(socket, net::dynamic_buffer(answer), ec);
          if (ec == net::error::eof) ec = {};
        }
        const auto t1 = Clock::now();
        if (ec || answer.size() != expectBytes || !answer.starts_with("HTTP/1.1 200")) {
          ++mine.errors;
          continue;
        }
        mine.latenciesMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  Phase all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : perClient) {
    all.latenciesMs.insert(all.latenciesMs.end(), p.latenciesMs.begin(), p.latenciesMs.end());
    all.errors += p.errors;
  }
  return all;
}

struct Summary {
  std::size_t requests = 0;
  std::size_t errors = 0;
  double seconds = 0;
  std::vector<double> latenciesMs;
  double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
  double percentile(double p) {
    if (latenciesMs.empty()) return 0;
    std::sort(latenciesMs.begin(), latenciesMs.end());
    auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(latenciesMs.size() - 1));
    return latenciesMs[index];
  }
  void add(Phase phase) {
    requests += phase.latenciesMs.size();
    errors += phase.errors;
    seconds += phase.seconds;
    latenciesMs.insert(latenciesMs.end(), phase.latenciesMs.begin(), phase.latenciesMs.end());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::size_t bodyBytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 4096;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 2;

  // The proxy reports the ".onion" names of every body on the console; that is part of its
  // cost, but not of this program's output.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;

  const std::string body(bodyBytes, 'a');
  auto answer = std::make_shared<const std::string>(fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n"
      "\r\n{}",
      body.size(), body));

  net::io_context peers{1};
  const auto loopback = net::ip::make_address_v4("127.0.0.1");
  tcp::acceptor originAcceptor(peers, tcp::endpoint(loopback, 0));
  tcp::acceptor socksAcceptor(peers, tcp::endpoint(loopback, 0));
  const tcp::endpoint origin = originAcceptor.local_endpoint();
  net::co_spawn(peers,
                acceptLoop(originAcceptor,
                           [answer](tcp::socket s) { return serveOrigin(std::move(s), answer); }),
                net::detached);
  net::co_spawn(peers,
                acceptLoop(socksAcceptor,
                           [origin](tcp::socket s) { return serveSocks(std::move(s), origin); }),
                net::detached);
  std::thread peersThread([&] { peers.run(); });

  auto proxy = vpnombrix::tor::NewHTTPServer(
      "127.0.0.1:0", fmt::format("127.0.0.1:{}", socksAcceptor.local_endpoint().port()));
  if (!proxy) {
    std::printf("proxy: %s\n", (*proxy.error()).what());
    return 1;
  }
  std::thread proxyThread([&] { (*proxy)->ListenAndServe(""); });

  const std::string direct = fmt::format(
      "GET /page HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", origin.port());
  const std::string proxied =
      "GET http://origin.bench/page HTTP/1.1\r\nHost: origin.bench\r\nConnection: close\r\n\r\n";
  // The proxy's answer carries the origin's headers and an exact length: measure its size once.
  std::string sample;
  {
    net::io_context io;
    tcp::socket socket(io);
    ErrorCode ec;
    socket.connect(tcp::endpoint(loopback, (*proxy)->Port()), ec);
    if (!ec) net::write(socket, net::buffer(proxied), ec);
    if (!ec) net::read(socket, net::dynamic_buffer(sample), ec);
  }
  const std::size_t proxiedBytes = sample.size();
  if (!sample.starts_with("HTTP/1.1 200") || !sample.ends_with(body)) {
    std::printf("the proxy did not answer the page:\n%s\n", sample.substr(0, 300).c_str());
    return 1;
  }

  std::printf(
      "tor proxy benchmark: %d clients, %.1f s per phase, %d rounds, %zu-byte body, "
      "one connection per request\n",
      clients, seconds, rounds, bodyBytes);
  Summary straight;
  Summary through;
  for (int round = 0; round < rounds; ++round) {
    straight.add(load(origin.port(), direct, answer->size(), seconds, clients));
    through.add(load((*proxy)->Port(), proxied, proxiedBytes, seconds, clients));
  }
  auto report = [](const char* name, Summary& s) {
    double p50 = s.percentile(50);
    double p99 = s.percentile(99);
    std::printf("%-8s %8zu requests  %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  errors %zu\n", name,
                s.requests, s.rate(), p50, p99, s.errors);
  };
  report("direct", straight);
  report("proxy", through);
  std::printf("ratio    proxy/direct: throughput %.3f, p99 latency %.2fx\n",
              straight.rate() > 0 ? through.rate() / straight.rate() : 0.0,
              straight.percentile(99) > 0 ? through.percentile(99) / straight.percentile(99) : 0.0);

  (*proxy)->Close();
  proxyThread.join();
  peers.stop();
  peersThread.join();
  return straight.errors + through.errors == 0 ? 0 : 2;
}
