#include "tor/proxy.hpp"

#include <fmt/format.h>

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
std::expected<RequestTarget, std::string> targetOf(const http::request<http::string_body>& req) {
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
      return std::unexpected(fmt::format("parse \"{}\": invalid URI for request", raw));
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

// The check of "http://" + host + path: what a URL cannot hold.
std::optional<std::string> urlProblem(const std::string& host, const std::string& pathQuery) {
  std::string url = "http://" + host + pathQuery;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return fmt::format("parse \"{}\": net/url: invalid control character in URL", url);
    }
  }
  for (char c : host) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`') {
      return fmt::format("parse \"{}\": invalid character \"{}\" in host name", url, c);
    }
  }
  return std::nullopt;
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
  Impl(Socks5Dialer d, ProxyOptions o) : dialer(std::move(d)), options(std::move(o)) {}

  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  Socks5Dialer dialer;
  ProxyOptions options;
  std::atomic<bool> closed{false};
  unsigned short port = 0;

  errortypes::Result<> listen(const std::string& listenAddr) {
    auto fail = [&](std::string_view step, const std::string& why) {
      return errortypes::Fail(plainError(fmt::format("listen tcp {}: {}{}", listenAddr, step, why)));
    };
    auto split = SplitHostPort(listenAddr);
    if (!split) return fail("", split.error());
    if (split->host != "127.0.0.1") return fail("", "the proxies serve 127.0.0.1 only");
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), split->port);
    ErrorCode ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket: ", ec.message());
    if (auto prepared = platform::PrepareListener(
            static_cast<std::uintptr_t>(acceptor.native_handle()))) {
      return fail("setsockopt: ", prepared.message());
    }
    acceptor.bind(endpoint, ec);
    if (ec) return fail("bind: ", ec.message());
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen: ", ec.message());
    port = acceptor.local_endpoint().port();
    return {};
  }

  net::awaitable<void> acceptLoop(std::string domain) {
    net::steady_timer pause(io);
    for (;;) {
      tcp::socket socket(io);
      ErrorCode ec;
      co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
      if (closed.load()) co_return;
      if (ec) {
        console("[!] Unable to Accept Client : ", ec.message());
        // Keeps a lasting failure (no descriptors left) from spinning.
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      net::co_spawn(io, HandleConn(std::move(socket), domain), [](std::exception_ptr failure) {
        if (failure) logger::LogPanic("TorProxy: Panic", failure);
      });
    }
  }

  // One request per connection; the connection closes at the end.
  net::awaitable<void> HandleConn(tcp::socket socket, std::string domain) {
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

    beast::flat_buffer buffer(4096);
    http::request_parser<http::string_body> requestParser;
    requestParser.header_limit(kHeaderLimit);
    requestParser.body_limit(options.limits.body);
    clientSocket.expires_at(deadline);
    co_await http::async_read(client, buffer, requestParser, token);
    if (ec) {
      console("[!] Unable to Initialize Proxy Conn : ", ec.message());
      co_return;
    }
    auto request = requestParser.release();
    auto target = targetOf(request);
    if (!target) {
      console("[!] Unable to Initialize Proxy Conn : ", target.error());
      co_return;
    }

    beast::tcp_stream upstream(co_await net::this_coro::executor);
    auto dialError = co_await dialer.Dial(upstream, target->host + ":80", idle);
    if (!dialError.empty()) {
      console("[!] Unable to Dial TOR : ", dialError);
      auto page = notFoundPage(options.notFoundPage);
      clientSocket.expires_after(idle);
      co_await net::async_write(client, net::buffer(page), token);
      co_return;
    }

    if (auto problem = urlProblem(target->host, target->pathQuery)) {
      console("[!] Unable to Reassign URL : ", *problem);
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

    beast::flat_buffer upstreamBuffer(4096);
    http::response_parser<http::string_body> responseParser;
    responseParser.header_limit(kHeaderLimit);
    responseParser.body_limit(options.limits.body);
    if (outgoing.method() == http::verb::head) responseParser.skip(true);
    while (!responseParser.is_done()) {
      upstream.expires_after(idle);
      co_await http::async_read_some(upstream, upstreamBuffer, responseParser, token);
      if (ec == http::error::end_of_stream && responseParser.is_done()) break;
      if (ec) {
        console("[!] Unable to Read Response : ", ec.message());
        co_return;
      }
    }
    auto response = responseParser.release();
    ErrorCode ignored;
    upstream.socket().close(ignored);

    if (auto location = response.find(http::field::location); location != response.end()) {
      auto rewritten = ReplaceAll(location->value(), target->host, target->host + domain);
      response.set(http::field::location, rewritten);
    }
    std::string body = std::move(response.body());
    auto matches = FindOnions(body);
    logger::ConsoleLine("URLS : " + FormatList(matches));
    matches = removeDuplicates(matches);
    logger::ConsoleLine("URLS : " + FormatList(matches));
    if (!domain.empty()) {
      for (const auto& match : matches) body = ReplaceAll(body, match, match + domain);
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
  net::co_spawn(impl_->io, impl_->acceptLoop(domain), [](std::exception_ptr failure) {
    if (failure) logger::LogPanic("TorProxy: Panic", failure);
  });
  impl_->io.run();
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
  if (!dialer) return errortypes::Fail(plainError(dialer.error()));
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
  if (!dialer) return errortypes::Fail(plainError(dialer.error()));
  auto impl = std::make_unique<Server::Impl>(std::move(*dialer), std::move(options));
  impl->tls.emplace(std::move(tls));
  if (auto listening = impl->listen(listenAddr); !listening) {
    return errortypes::Fail(listening.error());
  }
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace vpnombrix::tor
