/*
 * Fetches a URL through the SOCKS5 proxy and hands back the answer with its body still unread.
 * Client::exchange runs its loop once per hop: parse the URL, dial, do the TLS handshake for
 * https, send the request and read the header. A redirect starts the next round on a new
 * connection; otherwise the hop's Impl moves into the Response, whose Read goes on with the same
 * stream, buffer and parser. Network operations run through Impl::within, which turns an
 * asynchronous call into a blocking one and applies the deadline shared by all hops.
 */
#include "tor/client.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cctype>
#include <optional>

#include "platform/trust_store.hpp"
#include "tor/errors.hpp"
#include "tor/socks5.hpp"

namespace vpnombrix::tor {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using ErrorCode = boost::system::error_code;

// Counts redirects followed, not requests sent: the eleventh request may still go out, and only a
// redirect in its answer fails.
constexpr int kMaxRedirects = 10;
constexpr std::size_t kPiece = 16384;

struct Url {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] as written, for the Host header
  std::string host;       // without brackets or port
  std::uint16_t port = 0;
  std::string pathQuery;  // origin form
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

errortypes::Result<Url> parseUrl(std::string_view text) {
  auto fail = [](const std::string& why) { return errortypes::Fail(errortypes::PlainCause(why)); };
  auto colon = text.find("://");
  if (colon == std::string_view::npos) {
    return fail("unsupported protocol scheme \"\"");
  }
  Url url;
  url.scheme = lower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(fmt::format("unsupported protocol scheme \"{}\"", url.scheme));
  }
  std::string_view rest = text.substr(colon + 3);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return fail("no Host in request URL");
  url.authority = std::string(authority);
  std::string_view pathQuery =
      end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  url.pathQuery =
      pathQuery.starts_with('/') ? std::string(pathQuery) : "/" + std::string(pathQuery);
  for (char c : text) {
    // As a signed char, a byte from 0x80 up would be negative and count as a control character.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return fail("invalid character in URL");
  }
  std::uint16_t defaultPort = url.scheme == "https" ? 443 : 80;
  // Colons inside brackets belong to an IPv6 address, so only "]:" marks a port there: "[::1]:81"
  // has one, while "[::1]" gets the default.
  bool hasPort = authority.starts_with('[') ? authority.find("]:") != std::string_view::npos
                                            : authority.find(':') != std::string_view::npos;
  auto split = vpnombrix::net::SplitHostPort(hasPort ? std::string(authority)
                                     : fmt::format("{}:{}", authority, defaultPort));
  if (!split) return errortypes::Fail(split.error());
  url.host = split->host;
  url.port = split->port;
  return url;
}

// Location resolved against the URL it came from.
std::string resolve(const Url& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  // Tested before the single slash, because this form names another host and keeps only the
  // scheme.
  if (location.starts_with("//")) return base.scheme + ":" + location;
  std::string prefix = base.scheme + "://" + base.authority;
  if (location.starts_with('/')) return prefix + location;
  // The query goes first, since it may contain slashes. From "/a/b?x=1/2" the location "c" gives
  // "/a/c".
  std::string path = base.pathQuery.substr(0, base.pathQuery.find('?'));
  return prefix + path.substr(0, path.rfind('/') + 1) + location;
}

// SplitHostPort's host has no brackets, so an IPv6 address gets them back: "::1" and 80 become
// "[::1]:80".
std::string hostPort(const Url& url) {
  return url.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", url.host, url.port)
                                                 : fmt::format("{}:{}", url.host, url.port);
}

}  // namespace

struct Response::Impl {
  // Declared first and so destroyed last: the streams below use it, and secure also uses
  // tlsContext.
  net::io_context io{1};
  std::optional<ssl::context> tlsContext;
  // One of plain and secure is in use at a time: for https, plain is moved into secure before the
  // handshake.
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  // May hold body bytes that arrived together with the header, so Read must go on with this same
  // buffer.
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // The wording for error messages ("Get" or "Post"), not the verb sent; it keeps the first
  // request's method after a redirect.
  std::string method;
  std::string url;
  // The end of the whole exchange, when the client has a limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Runs one operation on the connection to its end, or until the deadline, when the
  // connection is closed under it; a timeout then is the operation's failure.
  template <typename Begin>
  ErrorCode within(Begin&& begin) {
    std::optional<ErrorCode> result;
    begin([&result](ErrorCode ec, auto&&...) { result = ec; });
    // A context that ran out of work stays stopped, and without the restart the next run would
    // return at once.
    io.restart();
    if (deadline) {
      io.run_until(*deadline);
    } else {
      io.run();
    }
    if (result) return *result;
    ErrorCode ignored;
    // Closing makes the pending operation complete with an error, and the second run lets its
    // handler finish. Returning earlier would leave that handler with references to result and to
    // the caller's locals.
    lowest().socket().close(ignored);
    io.restart();
    io.run();
    return net::error::timed_out;
  }

  // fn must accept both stream types and return the same type for each.
  template <typename Fn>
  auto withStream(Fn&& fn) {
    if (secure) return fn(*secure);
    return fn(*plain);
  }

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  errortypes::ErrorPtr failure(const std::string& reason) const {
    return std::make_shared<ExecError>(fmt::format("{} \"{}\": {}", method, url, reason));
  }
};

Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Response::~Response() {
  Close();
}

void Response::Close() {
  if (!impl_) return;
  ErrorCode ignored;
  impl_->lowest().socket().close(ignored);
}

// Each round lends the parser a buffer on the stack, which is enough because within returns only
// when the operation is over.
errortypes::Result<std::string> Response::Read() {
  std::string chunk;
  auto& parser = impl_->parser;
  while (!parser.is_done()) {
    char piece[kPiece];
    parser.get().body().data = piece;
    parser.get().body().size = sizeof piece;
    ErrorCode ec = impl_->within([&](auto handler) {
      impl_->withStream(
          [&](auto& stream) { http::async_read_some(stream, impl_->buffer, parser, handler); });
    });
    // Says that piece is full, which is no failure: the next call lends a new one.
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers size by what it wrote: with 4096 left of 16384, the chunk is 12288 bytes.
    chunk.assign(piece, sizeof piece - parser.get().body().size);
    if (ec) return errortypes::Fail(impl_->failure(ec.message()));
    // A round may consume only chunk framing and yield no body. It is repeated, because an empty
    // string means the end to the caller.
    if (!chunk.empty()) return chunk;
  }
  return std::string();
}

errortypes::Result<std::unique_ptr<Response>> Client::Get(const std::string& url) const {
  return exchange("GET", url, {}, {});
}

errortypes::Result<std::unique_ptr<Response>> Client::Post(const std::string& url,
                                                           const std::string& contentType,
                                                           std::string body) const {
  return exchange("POST", url, contentType, std::move(body));
}

errortypes::Result<std::unique_ptr<Response>> Client::exchange(const std::string& method,
                                                               const std::string& rawUrl,
                                                               const std::string& contentType,
                                                               std::string body) const {
  std::string currentMethod = method;
  std::string currentUrl = rawUrl;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Set once before the loop, so redirects do not renew it: with a limit of 30 s, a first hop of
  // 20 s leaves 10 s for the rest.
  if (limit_.count() > 0) deadline = std::chrono::steady_clock::now() + limit_;
  for (int redirects = 0;; ++redirects) {
    // A parser reads one message only, so each hop gets a new Impl; the previous one is destroyed
    // along with its connection.
    auto impl = std::make_unique<Response::Impl>();
    impl->method = method == "GET" ? "Get" : "Post";
    impl->url = currentUrl;
    impl->deadline = deadline;
    auto url = parseUrl(currentUrl);
    if (!url) return errortypes::Fail(impl->failure(errortypes::MessageOf(*url.error())));
    auto dialer = Socks5Dialer::New(proxy_);
    if (!dialer) return errortypes::Fail(impl->failure(errortypes::MessageOf(*dialer.error())));

    impl->plain = std::make_unique<beast::tcp_stream>(impl->io);
    // A failed dial is reported here, while the handler is given success; ec is therefore set only
    // when the deadline passes.
    std::string dialError;
    ErrorCode ec = impl->within([&](auto handler) {
      net::co_spawn(impl->io, dialer->Dial(*impl->plain, hostPort(*url), {}),
                    [&dialError, handler](std::exception_ptr failure,
                                          errortypes::Result<> dialed) mutable {
                      if (failure) {
                        dialError = "socks: dial failed";
                      } else if (!dialed) {
                        dialError = errortypes::MessageOf(*dialed.error());
                      }
                      handler(ErrorCode{});
                    });
    });
    if (ec) return errortypes::Fail(impl->failure(ec.message()));
    if (!dialError.empty()) return errortypes::Fail(impl->failure(dialError));

    if (url->scheme == "https") {
      impl->tlsContext.emplace(ssl::context::tls_client);
      // The machine's trusted roots: the system store on Windows, the CA bundle here.
      (void)platform::AddSystemTrustAnchors(
          SSL_CTX_get_cert_store(impl->tlsContext->native_handle()));
      // These settings must precede the stream's creation, which copies them from the context.
      // Verifying the chain alone would accept a valid certificate of another host, hence the name
      // check too.
      impl->tlsContext->set_verify_mode(ssl::verify_peer);
      impl->tlsContext->set_verify_callback(ssl::host_name_verification(url->host));
      impl->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*impl->plain),
                                                                            *impl->tlsContext);
      impl->plain.reset();
      // Tells a server with several hosts which certificate to present, so it has to be set before
      // the handshake.
      SSL_set_tlsext_host_name(impl->secure->native_handle(), url->host.c_str());
      ec = impl->within(
          [&](auto handler) { impl->secure->async_handshake(ssl::stream_base::client, handler); });
      if (ec) return errortypes::Fail(impl->failure(ec.message()));
    }

    http::request<http::string_body> request{http::string_to_verb(currentMethod), url->pathQuery,
                                             11};
    request.set(http::field::host, url->authority);
    if (currentMethod == "POST") {
      request.set(http::field::content_type, contentType);
      // Copied rather than moved, because a 307 or 308 sends the same body again.
      request.body() = body;
    }
    // Derives Content-Length from the body, so it comes after the body is set.
    request.prepare_payload();
    ec = impl->within([&](auto handler) {
      impl->withStream([&](auto& stream) { http::async_write(stream, request, handler); });
    });
    if (ec) return errortypes::Fail(impl->failure(ec.message()));
    // Lifts the parser's default cap on body size; Read hands the body on in pieces instead of
    // gathering it.
    impl->parser.body_limit(boost::none);
    if (currentMethod == "HEAD") impl->parser.skip(true);
    ec = impl->within([&](auto handler) {
      impl->withStream([&](auto& stream) {
        http::async_read_header(stream, impl->buffer, impl->parser, handler);
      });
    });
    if (ec) return errortypes::Fail(impl->failure(ec.message()));

    const auto& head = impl->parser.get();
    int status = static_cast<int>(head.result_int());
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A redirect status without a Location is returned to the caller like any other answer.
    if (redirect && head.find(http::field::location) != head.end()) {
      if (redirects + 1 > kMaxRedirects) {
        return errortypes::Fail(impl->failure("stopped after 10 redirects"));
      }
      currentUrl = resolve(*url, std::string(head[http::field::location]));
      // A POST answered with 302 goes on as a GET without a body; 307 and 308 keep method and
      // body.
      if (status != 307 && status != 308) {
        currentMethod = currentMethod == "HEAD" ? "HEAD" : "GET";
        body.clear();
      }
      continue;
    }

    // impl is null from here on, so the parser is reached through the response.
    std::unique_ptr<Response> response(new Response(std::move(impl)));
    const auto& message = response->impl_->parser.get();
    response->status_ = status;
    if (auto length = response->impl_->parser.content_length()) {
      response->contentLength_ = *length;
    }
    for (const auto& field : message) {
      response->headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return response;
  }
}

}  // namespace vpnombrix::tor
