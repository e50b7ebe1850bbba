// The SOCKS5 client of the Tor proxies and the Tor page client (tor::Socks5Dialer::Dial)
// against a SOCKS server on 127.0.0.1 that answers with the input.
//
// Input: the address to connect to up to the first line feed ("host:port"), then the server's
// answer: its method choice (two bytes) and its reply to the CONNECT request. The server sends
// the choice after the greeting and the reply after the request, then "<after>" and closes.
//
// Properties:
// - the greeting is version 5 with the one method "no authentication";
// - the CONNECT request names the address as given: an IPv4 or IPv6 literal by its bytes, any
//   other host by its name (at most 255 bytes, else nothing is sent), the port in network order;
// - Dial succeeds exactly when the server chose "no authentication" and replied success with a
//   whole bound address of a known type (the reply read written here from the protocol);
// - after a success the stream stands right after the reply: the next bytes are "<after>".

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common.hpp"
#include "net/dial.hpp"
#include "tor/socks5.hpp"

namespace vpnombrix::fuzz {
namespace {

constexpr std::string_view kAfter = "<after>";

// One exchange of the SOCKS server, recorded.
struct SocksExchange {
  std::string choice;
  std::string reply;
  std::string greeting;
  std::string request;
  bool done = false;
};

struct Server {
  int listener = -1;
  unsigned short port = 0;
  std::mutex mutex;
  std::condition_variable changed;
  SocksExchange* current = nullptr;

  Server() {
    listener = ListenLoopback(port);
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    for (;;) {
      const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) continue;
      SocksExchange* exchange;
      {
        std::lock_guard lock(mutex);
        exchange = current;
      }
      if (exchange) Serve(s, *exchange);
      ::close(s);
      std::lock_guard lock(mutex);
      if (exchange) exchange->done = true;
      changed.notify_all();
    }
  }

  static void Serve(int s, SocksExchange& e) {
    if (!ReceiveExactly(s, e.greeting, 3, 10)) return;
    if (!SendAll(s, e.choice)) return;
    // The request: version, command, reserved, address type, then the address and the port.
    if (!ReceiveExactly(s, e.request, 4, 10)) return;
    std::size_t rest = 0;
    switch (e.request[3]) {
      case 1: rest = 4 + 2; break;
      case 4: rest = 16 + 2; break;
      case 3:
        if (!ReceiveExactly(s, e.request, 1, 10)) return;
        rest = static_cast<unsigned char>(e.request[4]) + 2u;
        break;
      default: return;
    }
    if (!ReceiveExactly(s, e.request, rest, 10)) return;
    (void)SendAll(s, e.reply);
    (void)SendAll(s, kAfter);
  }
};

// Whether a SOCKS5 reply (after the choice) is a success with a whole bound address.
bool successful(std::string_view choice, std::string_view reply) {
  if (choice.size() < 2 || choice[0] != 5 || choice[1] != 0) return false;
  if (reply.size() < 4 || reply[0] != 5 || reply[1] != 0) return false;
  std::size_t need = 0;
  switch (reply[3]) {
    case 1: need = 4 + 4 + 2; break;
    case 4: need = 4 + 16 + 2; break;
    case 3:
      if (reply.size() < 5) return false;
      need = 5 + static_cast<unsigned char>(reply[4]) + 2u;
      break;
    default: return false;
  }
  return reply.size() >= need;
}

// The CONNECT request for host and port, as the protocol writes it.
std::string connectRequest(const std::string& host, std::uint16_t port) {
  std::string out{5, 1, 0};
  unsigned char bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) {
    out += '\1';
    out.append(reinterpret_cast<char*>(bytes), 4);
  } else if (inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), bytes) == 1) {
    // A zone after "%" is not part of the address.
    out += '\4';
    out.append(reinterpret_cast<char*>(bytes), 16);
  } else {
    out += '\3';
    out += static_cast<char>(host.size());
    out += host;
  }
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  namespace asio = boost::asio;
  static fuzz::Server* server = new fuzz::Server();

  fuzz::Input input(data, size);
  const std::string address(input.Part('\n'));
  fuzz::SocksExchange exchange;
  exchange.choice = std::string(input.Take(2));
  exchange.reply = std::string(input.Rest());
  // A choice cut short would leave the client waiting for the rest until its time limit.
  if (exchange.choice.size() < 2) return 0;

  auto dialer = tor::Socks5Dialer::New("127.0.0.1:" + std::to_string(server->port));
  FUZZ_CHECK(dialer.has_value(), "no dialer");
  const auto target = net::SplitHostPort(address);
  {
    std::lock_guard lock(server->mutex);
    server->current = &exchange;
  }

  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  auto dialing = asio::co_spawn(io, dialer->Dial(stream, address, std::chrono::seconds(10)),
                                asio::use_future);
  io.run();
  const auto dialed = dialing.get();
  std::string after;
  if (dialed) {
    boost::system::error_code ec;
    after.resize(fuzz::kAfter.size() + 1);
    const auto n = asio::read(stream.socket(), asio::buffer(after), ec);
    after.resize(n);
  }
  stream.close();

  const bool sent = target.has_value() && target->host.size() <= 255;
  if (sent) {
    std::unique_lock lock(server->mutex);
    FUZZ_CHECK(server->changed.wait_for(lock, std::chrono::seconds(20), [&] { return exchange.done; }),
               "the SOCKS exchange did not end");
  }
  {
    std::lock_guard lock(server->mutex);
    server->current = nullptr;
  }
  if (!sent) {
    FUZZ_CHECK(!dialed, "a dial to \"" + Shown(address) + "\" succeeded");
    return 0;
  }

  FUZZ_CHECK(exchange.greeting == std::string("\5\1\0", 3),
             "the greeting was \"" + Shown(exchange.greeting) + "\"");
  if (exchange.choice[0] == 5 && exchange.choice[1] == 0) {
    const std::string expected = fuzz::connectRequest(target->host, target->port);
    FUZZ_CHECK(exchange.request == expected, "the request for \"" + Shown(address) + "\" was \"" +
                                                 Shown(exchange.request) + "\", not \"" +
                                                 Shown(expected) + "\"");
  }
  // What the client reads after the choice: the reply, then "<after>".
  const std::string received = exchange.reply + std::string(fuzz::kAfter);
  FUZZ_CHECK(dialed.has_value() == fuzz::successful(exchange.choice, received),
             "the reply \"" + Shown(exchange.choice + exchange.reply) + "\" was taken for " +
                 (dialed ? "a success" : "a failure: " + errortypes::MessageOf(*dialed.error())));
  if (dialed) {
    // Right after the bound address.
    const std::size_t used = received[3] == 1   ? 10
                             : received[3] == 4 ? 22
                                                : 5 + static_cast<unsigned char>(received[4]) + 2u;
    const std::string expected = received.substr(used, fuzz::kAfter.size() + 1);
    FUZZ_CHECK(after == expected, "after the reply the stream read \"" + Shown(after) +
                                      "\", not \"" + Shown(expected) + "\"");
  }
  return 0;
}
