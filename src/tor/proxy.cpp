#include "tor/proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/socket.hpp"
#include "tor/certificate.hpp"
#include "tor/rewrite.hpp"
#include "tor/socks5.hpp"

namespace vpnombrix::tor {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

// Headers of a request or answer beyond this are refused as malformed.
constexpr std::uint32_t kHeaderLimit = 1u << 20;
// How long the TLS goodbye may take before the connection is simply closed.
constexpr std::chrono::seconds kTlsGoodbye{1};
// The connection buffers; a body grows by at most this much per read.
constexpr std::size_t kConnectionBuffer = 4096;
// The pause before the accept loop starts anew after a failure took it.
constexpr std::chrono::milliseconds kRestartPause{10};
// The most of the ".onion" lists that the console shows for one answer.
constexpr std::size_t kConsoleList = 64 * 1024;

void console(std::string_view prefix, std::string_view reason) {
  logger::ConsoleLine(std::string(prefix) + std::string(reason));
}

errortypes::ErrorPtr plainError(std::string text) {
  return std::make_shared<errortypes::StackError>(std::move(text));
}

// Where a request goes: its host, and its path with the query.
struct RequestTarget {
  std::string host;
  std::string pathQuery;
};

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The host of an absolute request URL (also a CONNECT's "host:port"), else the Host header.
errortypes::Result<RequestTarget> targetOf(const http::request<http::string_body>& req) {
  std::string raw(req.target());
  if (req.method() == http::verb::connect && !raw.starts_with('/')) raw = "http://" + raw;
  RequestTarget out;
  std::string path;
  std::string query;
  auto splitQuery = [&](std::string_view rest) {
    auto q = rest.find('?');
    path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) query = std::string(rest.substr(q + 1));
  };
  if (raw == "*") {
    path = "*";
  } else if (raw.starts_with('/')) {
    splitQuery(raw);
  } else {
    std::size_t colon = 0;
    while (colon < raw.size() && isSchemeChar(raw[colon], colon == 0)) ++colon;
    if (colon == 0 || colon >= raw.size() || raw[colon] != ':') {
      return errortypes::Fail(
          errortypes::PlainCause(fmt::format("parse \"{}\": invalid URI for request", raw)));
    }
    std::string_view rest = std::string_view(raw).substr(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      auto end = rest.find_first_of("/?");
      out.host = std::string(rest.substr(0, end));
      splitQuery(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
    }
  }
  if (out.host.empty()) out.host = std::string(req[http::field::host]);
  if (path.empty()) path = "/";
  out.pathQuery = query.empty() ? path : path + "?" + query;
  return out;
}

// The check of "http://" + host + path: the failure names what a URL cannot hold.
errortypes::Result<> checkUrl(const std::string& host, const std::string& pathQuery) {
  std::string url = "http://" + host + pathQuery;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return errortypes::Fail(errortypes::PlainCause(
          fmt::format("parse \"{}\": net/url: invalid control character in URL", url)));
    }
  }
  for (char c : host) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return errortypes::Fail(errortypes::PlainCause(
          fmt::format("parse \"{}\": invalid character \"{}\" in host name", url, c)));
    }
  }
  return {};
}

// Runs fn; a failure that escapes it is logged, and one while logging (memory exhausted) is
// dropped, so that it never leaves the I/O loop.
template <typename Fn>
void contained(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    try {
      logger::LogPanic("TorProxy: Panic", std::current_exception());
    } catch (...) {
    }
  }
}

void logFailure(const std::exception_ptr& failure) noexcept {
  if (failure) contained([&] { std::rethrow_exception(failure); });
}

// Reads the rest of a message whose header is in, holding in held what its body occupies: the
// declared length up front, else room for the next piece ahead of each read, so that the body
// never grows unaccounted. arm sets the time limit of each read. Returns the empty text, or why
// the body could not be read.
template <typename Stream, typename Parser, typename Arm>
net::awaitable<std::string> readBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     std::uint64_t bodyLimit, Reservation& held, Arm arm) {
  ErrorCode ec;
  auto token = net::redirect_error(net::use_awaitable, ec);
  auto refused = [](std::uint64_t bytes) {
    return fmt::format("no memory for a body of {} bytes beside the other connections", bytes);
  };
  auto& body = parser.get().body();
  const auto declared = parser.content_length();
  if (!parser.is_done() && declared) {
    if (!held.Resize(*declared)) co_return refused(*declared);
    // Allocated here rather than by the parser inside a read's handler: a failure then ends
    // this connection's coroutine instead of leaving the I/O loop.
    body.reserve(static_cast<std::size_t>(*declared));
  }
  while (!parser.is_done()) {
    if (!declared && body.capacity() - body.size() < kConnectionBuffer) {
      std::uint64_t grown = std::max<std::uint64_t>(2 * std::uint64_t{body.capacity()},
                                                    body.size() + kConnectionBuffer);
      grown = std::min(grown, bodyLimit + kConnectionBuffer);
      // The old storage and the new one exist together while the body moves.
      if (!held.Resize(grown + body.capacity())) co_return refused(grown);
      body.reserve(static_cast<std::size_t>(grown));
      (void)held.Resize(body.capacity());
    }
    arm();
    co_await http::async_read_some(stream, buffer, parser, token);
    if (ec == http::error::end_of_stream && parser.is_done()) break;
    if (ec) co_return ec.message();
  }
  co_return std::string{};
}

std::string notFoundPage(const std::filesystem::path& file) {
  if (file.empty()) return std::string(kNotFoundFallback);
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string(kNotFoundFallback);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::string(kNotFoundFallback);
  return page;
}

}  // namespace

std::filesystem::path NotFoundPageOf(const std::filesystem::path& executableDir) {
  return (executableDir / ".." / "templates" / "404.html").lexically_normal();
}

struct Server::Impl {
  Impl(Socks5Dialer d, ProxyOptions o) : dialer(std::move(d)), options(std::move(o)) {
    if (!options.memory) options.memory = std::make_shared<MemoryBudget>(kProxyMemory);
  }

  ~Impl() {
    // Connections destroyed with the loop below leave the accept loop's wake-up alone.
    closed = true;
  }

  // A connection being served; counted out when its coroutine ends, however it ends.
  class Slot {
   public:
    explicit Slot(Impl& impl) : impl_(&impl) { ++impl.active; }
    Slot(Slot&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (!impl_) return;
      --impl_->active;
      if (!impl_->closed.load()) impl_->slotFreed.cancel();
    }

   private:
    Impl* impl_;
  };

  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  Socks5Dialer dialer;
  ProxyOptions options;
  std::atomic<bool> closed{false};
  unsigned short port = 0;
  // Connections being served (I/O thread only), and the wake-up of an accept loop waiting for
  // one of them to end.
  std::size_t active = 0;
  net::steady_timer slotFreed{io, net::steady_timer::time_point::max()};

  errortypes::Result<> listen(const std::string& listenAddr) {
    auto fail = [&](std::string_view step, const std::string& why) {
      return errortypes::Fail(
          plainError(fmt::format("listen tcp {}: {}{}", listenAddr, step, why)));
    };
    auto split = vpnombrix::net::SplitHostPort(listenAddr);
    if (!split) return fail("", errortypes::MessageOf(*split.error()));
    if (split->host != "127.0.0.1") return fail("", "the proxies serve 127.0.0.1 only");
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), split->port);
    ErrorCode ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket: ", ec.message());
    if (auto prepared =
            platform::PrepareListener(static_cast<std::uintptr_t>(acceptor.native_handle()))) {
      return fail("setsockopt: ", prepared.message());
    }
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind: ", ec.message());
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: ", ec.message());
    port = acceptor.local_endpoint().port();
    return {};
  }

  void startAccepting(const std::string& domain) {
    net::co_spawn(io, acceptLoop(domain), [this, domain](std::exception_ptr failure) {
      logFailure(failure);
      // The loop ends only when the proxy closes; whatever else ended it, it starts again.
      if (failure && !closed.load()) contained([&] { startAccepting(domain); });
    });
  }

  net::awaitable<void> acceptLoop(std::string domain) {
    net::steady_timer pause(io);
    const std::size_t most = std::max<std::size_t>(options.limits.connections, 1);
    for (;;) {
      ErrorCode ec;
      bool failed = false;
      try {
        // At the limit, further clients wait in the listener's backlog until a connection ends.
        while (active >= most && !closed.load()) {
          slotFreed.expires_at(net::steady_timer::time_point::max());
          co_await slotFreed.async_wait(net::redirect_error(net::use_awaitable, ec));
        }
        if (closed.load()) co_return;
        tcp::socket socket(io);
        co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
        if (closed.load()) co_return;
        if (ec) {
          console("[!] Unable to Accept Client : ", ec.message());
          failed = true;
        } else {
          Slot slot(*this);
          net::co_spawn(io, HandleConn(std::move(slot), std::move(socket), domain),
                        [](std::exception_ptr failure) { logFailure(failure); });
        }
      } catch (const std::exception& e) {
        // No memory for the connection (or its coroutine): it is dropped, the loop goes on.
        contained([&] { console("[!] Unable to Accept Client : ", e.what()); });
        failed = true;
      }
      if (failed) {
        // Keeps a lasting failure (no descriptors or memory left) from spinning.
        try {
          pause.expires_after(std::chrono::milliseconds(10));
          co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        } catch (const std::exception&) {
        }
      }
    }
  }

  // One request per connection; the connection closes at the end.
  net::awaitable<void> HandleConn([[maybe_unused]] Slot slot, tcp::socket socket,
                                  std::string domain) {
    auto deadline = std::chrono::steady_clock::now() + options.limits.request;
    beast::tcp_stream raw(std::move(socket));
    if (!tls) {
      co_await serve(raw, domain, deadline);
      ErrorCode ignored;
      raw.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(raw), *tls);
    ErrorCode ec;
    beast::get_lowest_layer(stream).expires_at(deadline);
    co_await stream.async_handshake(ssl::stream_base::server,
                                    net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      console("[!] Unable to Initialize Proxy Conn : ", ec.message());
      co_return;
    }
    co_await serve(stream, domain, deadline);
    beast::get_lowest_layer(stream).expires_after(kTlsGoodbye);
    co_await stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
  }

  template <typename Stream>
  net::awaitable<void> serve(Stream& client, const std::string& domain,
                             std::chrono::steady_clock::time_point deadline) {
    ErrorCode ec;
    auto token = net::redirect_error(net::use_awaitable, ec);
    auto& clientSocket = beast::get_lowest_layer(client);
    const auto idle = options.limits.idle;

    beast::flat_buffer buffer(kConnectionBuffer);
    http::request_parser<http::string_body> requestParser;
    requestParser.header_limit(kHeaderLimit);
    requestParser.body_limit(options.limits.body);
    clientSocket.expires_at(deadline);
    co_await http::async_read_header(client, buffer, requestParser, token);
    if (ec) {
      console("[!] Unable to Initialize Proxy Conn : ", ec.message());
      co_return;
    }
    Reservation requestHeld(options.memory);
    auto requestFailure =
        co_await readBody(client, buffer, requestParser, options.limits.body, requestHeld,
                          [&] { clientSocket.expires_at(deadline); });
    if (!requestFailure.empty()) {
      console("[!] Unable to Initialize Proxy Conn : ", requestFailure);
      co_return;
    }
    auto request = requestParser.release();
    auto target = targetOf(request);
    if (!target) {
      console("[!] Unable to Initialize Proxy Conn : ", errortypes::MessageOf(*target.error()));
      co_return;
    }

    beast::tcp_stream upstream(co_await net::this_coro::executor);
    auto dialed = co_await dialer.Dial(upstream, target->host + ":80", idle);
    if (!dialed) {
      console("[!] Unable to Dial TOR : ", errortypes::MessageOf(*dialed.error()));
      auto page = notFoundPage(options.notFoundPage);
      clientSocket.expires_after(idle);
      co_await net::async_write(client, net::buffer(page), token);
      co_return;
    }

    if (auto checked = checkUrl(target->host, target->pathQuery); !checked) {
      console("[!] Unable to Reassign URL : ", errortypes::MessageOf(*checked.error()));
      co_return;
    }

    http::request<http::string_body> outgoing{request.method(), target->pathQuery, 11};
    if (request.method() == http::verb::unknown) {
      outgoing.method_string(request.method_string());
    }
    for (const auto& field : request) {
      auto name = field.name();
      if (name == http::field::host || name == http::field::content_length ||
          name == http::field::transfer_encoding || name == http::field::trailer) {
        continue;
      }
      outgoing.insert(field.name_string(), field.value());
    }
    outgoing.set(http::field::host, target->host);
    outgoing.body() = std::move(request.body());
    outgoing.prepare_payload();
    upstream.expires_after(idle);
    co_await http::async_write(upstream, outgoing, token);
    if (ec) {
      console("[!] Unable to Read Response : ", ec.message());
      co_return;
    }
    // The request's body is sent: its memory goes back before the answer's is taken.
    std::string().swap(outgoing.body());
    (void)requestHeld.Resize(0);

    beast::flat_buffer upstreamBuffer(kConnectionBuffer);
    http::response_parser<http::string_body> responseParser;
    responseParser.header_limit(kHeaderLimit);
    responseParser.body_limit(options.limits.body);
    if (outgoing.method() == http::verb::head) responseParser.skip(true);
    upstream.expires_after(idle);
    co_await http::async_read_header(upstream, upstreamBuffer, responseParser, token);
    if (ec) {
      console("[!] Unable to Read Response : ", ec.message());
      co_return;
    }
    Reservation responseHeld(options.memory);
    auto responseFailure =
        co_await readBody(upstream, upstreamBuffer, responseParser, options.limits.body,
                          responseHeld, [&] { upstream.expires_after(idle); });
    if (!responseFailure.empty()) {
      console("[!] Unable to Read Response : ", responseFailure);
      co_return;
    }
    auto response = responseParser.release();
    ErrorCode ignored;
    upstream.socket().close(ignored);

    if (auto location = response.find(http::field::location); location != response.end()) {
      auto rewritten = ReplaceAll(location->value(), target->host, target->host + domain);
      response.set(http::field::location, rewritten);
    }
    std::string body = std::move(response.body());
    {
      auto listing = ListOnions(body, kConsoleList);
      logger::ConsoleLine("URLS : " + listing.all);
      logger::ConsoleLine("URLS : " + listing.distinct);
    }
    if (!domain.empty()) {
      for (const auto& match : removeDuplicates(FindOnions(body))) {
        body = ReplaceAll(body, match, match + domain);
      }
    }

    http::response<http::string_body> answer;
    answer.result(response.result_int());
    answer.reason(response.reason());
    answer.version(response.version());
    for (const auto& field : response) {
      auto name = field.name();
      if (name == http::field::content_length || name == http::field::transfer_encoding ||
          name == http::field::trailer) {
        continue;
      }
      answer.insert(field.name_string(), field.value());
    }
    answer.content_length(body.size());
    answer.body() = std::move(body);
    clientSocket.expires_after(idle);
    http::response_serializer<http::string_body> serializer(answer);
    co_await http::async_write(client, serializer, token);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

void Server::ListenAndServe(const std::string& domain) {
  impl_->startAccepting(domain);
  // A failure that escapes a handler ends only that handler: the loop runs on until Close. One
  // that escapes from the I/O service's own work (memory running out in Windows' completion
  // handling) can take the accept loop's pending accept with it; run then finds no work left
  // and returns although the proxy is open, and the accept loop starts anew.
  bool restart = false;
  for (;;) {
    try {
      if (restart) {
        restart = false;
        // Keeps a lasting failure (memory exhausted) from spinning.
        std::this_thread::sleep_for(kRestartPause);
        impl_->io.restart();
        // Close sets closed before it stops the loop: a stop that the restart undid is seen here.
        if (impl_->closed.load()) break;
        impl_->startAccepting(domain);
      }
      impl_->io.run();
      if (impl_->closed.load()) break;
      restart = true;
    } catch (...) {
      logFailure(std::current_exception());
      if (impl_->closed.load()) break;
    }
  }
  ErrorCode ignored;
  impl_->acceptor.close(ignored);
}

void Server::Close() {
  // Stopping the loop (also one that has not started yet) is safe from any thread; the
  // listener is closed on the loop's own thread when ListenAndServe returns.
  impl_->closed = true;
  impl_->io.stop();
}

unsigned short Server::Port() const {
  return impl_->port;
}

bool Server::Tls() const {
  return impl_->tls.has_value();
}

errortypes::Result<std::shared_ptr<Server>> NewHTTPServer(const std::string& listenAddr,
                                                          const std::string& dialAddr,
                                                          ProxyOptions options) {
  auto dialer = Socks5Dialer::New(dialAddr);
  if (!dialer) return errortypes::Fail(dialer.error());
  auto impl = std::make_unique<Server::Impl>(std::move(*dialer), std::move(options));
  if (auto listening = impl->listen(listenAddr); !listening) {
    return errortypes::Fail(listening.error());
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

errortypes::Result<std::shared_ptr<Server>> NewHTTPSServer(const std::string& listenAddr,
                                                           const std::string& dialAddr,
                                                           ProxyOptions options) {
  auto keys = GenerateKeys();
  ssl::context tls(ssl::context::tls_server);
  ErrorCode ec;
  tls.use_certificate_chain(net::buffer(keys.certPem), ec);
  if (!ec) tls.use_private_key(net::buffer(keys.keyPem), ssl::context::pem, ec);
  if (ec) return errortypes::Fail(plainError("tls: " + ec.message()));
  auto dialer = Socks5Dialer::New(dialAddr);
  if (!dialer) return errortypes::Fail(dialer.error());
  auto impl = std::make_unique<Server::Impl>(std::move(*dialer), std::move(options));
  impl->tls.emplace(std::move(tls));
  if (auto listening = impl->listen(listenAddr); !listening) {
    return errortypes::Fail(listening.error());
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace vpnombrix::tor
