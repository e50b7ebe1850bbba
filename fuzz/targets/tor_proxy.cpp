// The local HTTP proxy into Tor (tor::NewHTTPServer): a client's request read, sent through the
// SOCKS port to the requested host, and the answer read and handed back. Tor's port and the
// host behind it are played by a server on 127.0.0.1 that accepts every CONNECT and answers
// the forwarded request with part of the input.
//
// Input: two bytes giving the length of the client's request, the request, then the answer
// of the requested host.
//
// Properties:
// - whatever the client sends, the proxy ends the connection (no hang);
// - what the host receives is one whole HTTP request for the host that the SOCKS request
//   named, with that host in its Host header;
// - what the client receives is nothing, the not-found page, or one whole HTTP answer with an
//   exact length and nothing after it;
// - the memory budget of the bodies is given back whole after every exchange.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common.hpp"
#include "tor/proxy.hpp"

namespace vpnombrix::fuzz {
namespace {

namespace http = boost::beast::http;

struct Upstream {
  std::string answer;
  // The host of the CONNECT request (a name, or an address's bytes when address is set), and
  // what arrived as the forwarded request.
  std::string host;
  bool address = false;
  std::string request;
  bool complete = false;
  bool parsed = true;
  std::string parseError;
  std::string hostHeader;
};

// Tor's SOCKS port and the hosts behind it.
struct Tor {
  int listener = -1;
  unsigned short port = 0;
  std::mutex mutex;
  std::string answer;
  std::vector<Upstream> seen;
  // Connections accepted and not yet served to their end.
  int serving = 0;
  std::condition_variable served;

  Tor() {
    listener = ListenLoopback(port);
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    for (;;) {
      const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) continue;
      Upstream u;
      {
        std::lock_guard lock(mutex);
        u.answer = answer;
        ++serving;
      }
      Serve(s, u);
      ::close(s);
      std::lock_guard lock(mutex);
      seen.push_back(std::move(u));
      --serving;
      served.notify_all();
    }
  }

  static void Serve(int s, Upstream& u) {
    std::string in;
    if (!ReceiveExactly(s, in, 3, 10) || !SendAll(s, std::string("\5\0", 2))) return;
    in.clear();
    if (!ReceiveExactly(s, in, 4, 10)) return;
    if (in[3] == 3) {
      std::string length;
      if (!ReceiveExactly(s, length, 1, 10)) return;
      if (!ReceiveExactly(s, u.host, static_cast<unsigned char>(length[0]), 10)) return;
    } else {
      u.address = true;
      if (!ReceiveExactly(s, u.host, in[3] == 1 ? 4 : 16, 10)) return;
    }
    std::string port;
    if (!ReceiveExactly(s, port, 2, 10)) return;
    if (!SendAll(s, std::string("\5\0\0\1\177\0\0\1\0\120", 10))) return;

    http::request_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 30);
    parser.eager(true);
    char buffer[16384];
    std::string pending;
    while (!parser.is_done()) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const auto n = ::recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      u.request.append(buffer, static_cast<std::size_t>(n));
      pending.append(buffer, static_cast<std::size_t>(n));
      boost::system::error_code ec;
      const auto used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) continue;
      if (ec) {
        u.parsed = false;
        u.parseError = ec.message();
        break;
      }
    }
    u.complete = parser.is_done();
    if (u.complete) u.hostHeader = std::string(parser.get()[http::field::host]);
    (void)SendAll(s, u.answer);
    ::shutdown(s, SHUT_WR);
    std::string rest;
    (void)ReceiveAll(s, rest, 10);
  }
};

struct Rig {
  Tor tor;
  std::shared_ptr<tor::MemoryBudget> budget = std::make_shared<tor::MemoryBudget>(tor::kProxyMemory);
  std::shared_ptr<tor::Server> proxy;
  unsigned short port = 0;

  Rig() {
    QuietLogger();
    tor::ProxyOptions options;
    options.limits.request = std::chrono::seconds(5);
    options.limits.idle = std::chrono::seconds(5);
    options.limits.body = 1u << 20;
    options.memory = budget;
    auto made = tor::NewHTTPServer("127.0.0.1:0", "127.0.0.1:" + std::to_string(tor.port), options);
    FUZZ_CHECK(made.has_value(), "no proxy");
    proxy = *made;
    port = proxy->Port();
    std::thread([proxy = proxy] { proxy->ListenAndServe(""); }).detach();
  }
};

// The bytes of an IPv4 or IPv6 address written as a host ("[v6]", a zone after "%" left out);
// empty for anything else.
std::string addressBytes(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  host = host.substr(0, host.find('%'));
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) {
    return std::string(reinterpret_cast<char*>(bytes), 16);
  }
  return {};
}

// Whether text is exactly one whole HTTP answer (a head without a body when head is set).
bool oneAnswer(const std::string& text, bool head, std::string& why) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(std::uint64_t{1} << 30);
  if (head) parser.skip(true);
  boost::system::error_code ec;
  const auto used = parser.put(boost::asio::buffer(text), ec);
  if (ec) {
    why = ec.message();
    return false;
  }
  if (!parser.is_done()) {
    why = "cut short";
    return false;
  }
  if (used != text.size()) {
    why = std::to_string(text.size() - used) + " bytes after the answer";
    return false;
  }
  return true;
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  static fuzz::Rig* rig = new fuzz::Rig();
  fuzz::Input input(data, size);
  const std::size_t length = (std::size_t{input.Byte()} << 8) | input.Byte();
  const std::string request(input.Take(length));
  {
    std::lock_guard lock(rig->tor.mutex);
    rig->tor.answer = std::string(input.Rest());
    rig->tor.seen.clear();
  }

  const auto answer = fuzz::Exchange(rig->port, request, 30);
  FUZZ_CHECK(answer.has_value(), "the proxy did not end the connection for \"" +
                                     Shown(request) + "\"");
  FUZZ_CHECK(rig->budget->InUse() == 0,
             std::to_string(rig->budget->InUse()) + " bytes of the memory budget kept");

  // The proxy dials before it answers: a connection of this exchange has been accepted by now.
  std::vector<fuzz::Upstream> seen;
  {
    std::unique_lock lock(rig->tor.mutex);
    FUZZ_CHECK(rig->tor.served.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return rig->tor.serving == 0; }),
               "the proxy kept its connection to the host open");
    seen.swap(rig->tor.seen);
  }
  FUZZ_CHECK(seen.size() <= 1, "one request went to " + std::to_string(seen.size()) + " hosts");
  for (const auto& u : seen) {
    if (u.request.empty()) continue;
    FUZZ_CHECK(u.parsed && u.complete, "the host received no whole request (" + u.parseError +
                                           "): \"" + Shown(u.request) + "\"");
    FUZZ_CHECK(u.address ? fuzz::addressBytes(u.hostHeader) == u.host : u.hostHeader == u.host,
               "the request for \"" + Shown(u.host) + "\" names the host \"" +
                   Shown(u.hostHeader) + "\"");
  }
  if (!answer->empty() && *answer != tor::kNotFoundFallback) {
    const bool head = request.starts_with("HEAD ");
    std::string why;
    FUZZ_CHECK(fuzz::oneAnswer(*answer, head, why),
               "the client got no whole answer (" + why + "): \"" + Shown(*answer) + "\"");
  }
  return 0;
}
