/*
 * Talks to the service over loopback, each call running its own io_context on the caller's thread
 * and blocking until that loop ends. Send chains connect, write and read; Follow chains connect,
 * handshake and an endless read loop. Handlers only note errors in locals, which become the
 * outcome once the loop has returned. The one thing shared between threads is StreamStopper, whose
 * mutex guards both the stop flag and the callback that reaches into a running Follow.
 */
#include "ctl/api_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <optional>

#include "settings/version.hpp"

namespace vpnombrix::ctl {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr const char* kHost = "127.0.0.1";
constexpr const char* kEventsPath = "/events";
// Answers as large as the provider's whole server list with every configuration in it.
constexpr std::uint64_t kAnswerLimit = std::uint64_t{256} << 20;
// Without any frame from the service for this long (it pings every 30 s), the stream is dead.
constexpr auto kEventsSilence = std::chrono::seconds(100);
// How long a close asked for by the client may take before the connection is dropped.
constexpr auto kCloseWait = std::chrono::seconds(2);

std::string userAgent() {
  return std::string("vpnombrixctl/") + kServiceVersion;
}

tcp::endpoint endpointOf(unsigned short port) {
  return {net::ip::make_address_v4(kHost), port};
}

std::string notRunning(unsigned short port, const beast::error_code& ec) {
  return "the service is not running (nothing answers on " + std::string(kHost) + ":" +
         std::to_string(port) + ": " + ec.message() + ")";
}

std::string noAnswer(const beast::error_code& ec, std::chrono::seconds limit) {
  if (ec == beast::error::timeout) {
    return "no answer from the service within " + std::to_string(limit.count()) + " s";
  }
  return "the service did not answer: " + ec.message();
}

}  // namespace

// The callback runs under the lock, and Follow clears it under the same lock before its io_context
// is destroyed, so a late Stop cannot post to a dead loop. The flag stays set, so a later Follow
// with this stopper returns at once.
void StreamStopper::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (close_) close_();
}

bool StreamStopper::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

ApiClient::ApiClient(unsigned short port, std::string key, std::chrono::seconds timeout)
    : port_(port), key_(std::move(key)), timeout_(timeout) {}

std::string ApiClient::Address() const {
  return std::string(kHost) + ":" + std::to_string(port_);
}

Outcome<Answer> ApiClient::Send(http::verb method, std::string_view target, const std::string& body,
                                std::string_view contentType) const {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  http::request<http::string_body> request{method, std::string(target), 11};
  request.set(http::field::host, Address());
  request.set(http::field::authorization, "Bearer " + key_);
  request.set(http::field::user_agent, userAgent());
  request.keep_alive(false);
  if (!contentType.empty()) request.set(http::field::content_type, contentType);
  // A GET without a body skips this. prepare_payload derives the length header from the body, so
  // it has to follow the assignment.
  if (!body.empty() || method == http::verb::post || method == http::verb::delete_) {
    request.body() = body;
    request.prepare_payload();
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Replaces Beast's much smaller default for responses, which would fail a large answer with a
  // body limit error.
  parser.body_limit(kAnswerLimit);

  // Each step finishes before the next starts, all within the one time limit.
  beast::error_code connectError;
  // Kept apart from connectError because a failed connection ends as kUnreachable, a failed write
  // or read as kServiceFailed.
  beast::error_code exchangeError;
  // Set once and not renewed between steps: with a limit of 10 s, a connect that takes 4 s leaves
  // 6 s for write and read together.
  stream.expires_after(timeout_);
  stream.async_connect(endpointOf(port_), [&](const beast::error_code& ec) {
    if (ec) {
      connectError = ec;
      return;
    }
    http::async_write(stream, request, [&](const beast::error_code& written, std::size_t) {
      if (written) {
        exchangeError = written;
        return;
      }
      http::async_read(stream, buffer, parser,
                       [&](const beast::error_code& read, std::size_t) { exchangeError = read; });
    });
  });
  ioc.run();
  if (connectError) {
    if (connectError == beast::error::timeout) {
      return Fail(kUnreachable, "the service is not reachable (no connection to " + Address() +
                                    " within " + std::to_string(timeout_.count()) + " s)");
    }
    return Fail(kUnreachable, notRunning(port_, connectError));
  }
  if (exchangeError) return Fail(kServiceFailed, noAnswer(exchangeError, timeout_));
  auto& response = parser.get();
  Answer answer;
  answer.status = static_cast<int>(response.result_int());
  answer.body = std::move(response.body());
  if (auto it = response.find(http::field::content_type); it != response.end()) {
    answer.contentType = std::string(it->value());
  }
  return answer;
}

// onMessage runs on the calling thread inside the loop, so the next read, and a close asked for
// meanwhile, wait until it returns.
Outcome<> ApiClient::Follow(const std::function<void(const std::string&)>& onMessage,
                            StreamStopper& stopper) const {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  net::steady_timer closeTimer(ioc);
  beast::flat_buffer buffer;
  websocket::response_type handshakeAnswer;
  std::optional<Failure> failure;
  // Both flags are touched only on the thread that runs the loop and so need no lock. open decides
  // how close ends the stream; closing marks the end as wanted.
  bool open = false;
  bool closing = false;

  std::function<void()> readNext = [&] {
    ws.async_read(buffer, [&](const beast::error_code& ec, std::size_t) {
      if (ec) {
        // The stream's own timers would keep the loop running until they expire.
        ioc.stop();
        if (closing) return;
        failure =
            Failure{kUnreachable,
                    ec == websocket::error::closed ? "the service closed the event stream"
                                                   : "the event stream broke off: " + ec.message(),
                    {}};
        return;
      }
      onMessage(beast::buffers_to_string(buffer.data()));
      // async_read appends to the buffer. Without this, the messages "a" and "b" would be handed
      // over as "a" and "ab".
      buffer.consume(buffer.size());
      readNext();
    });
  };
  // Runs only as a handler posted to the loop, because the stream must not be used from two
  // threads at once. A repeated Stop finds closing set and does nothing.
  auto close = [&] {
    if (closing) return;
    closing = true;
    if (!open) {
      // Still connecting or shaking hands: that step fails at once.
      beast::get_lowest_layer(ws).close();
      return;
    }
    // The read still pending is what ends the loop: it fails when the close completes or the timer
    // drops the connection, and its handler stops the loop.
    ws.async_close(websocket::close_code::normal, [](const beast::error_code&) {});
    // A service that does not complete the close: the connection is dropped.
    closeTimer.expires_after(kCloseWait);
    closeTimer.async_wait([&](const beast::error_code& ec) {
      if (!ec) beast::get_lowest_layer(ws).close();
    });
  };

  {
    // Checking the flag and installing the callback under one lock loses no Stop: an earlier one
    // is seen here, a later one finds close_ set. A close posted before the loop runs waits in its
    // queue.
    std::lock_guard lock(stopper.mutex_);
    if (stopper.stopped_) return {};
    stopper.close_ = [&] { net::post(ioc, close); };
  }
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(timeout_);
  lowest.async_connect(endpointOf(port_), [&](const beast::error_code& ec) {
    if (ec) {
      failure = Failure{kUnreachable, notRunning(port_, ec), {}};
      ioc.stop();
      return;
    }
    // From here on the WebSocket's own time limits apply.
    lowest.expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timeout_;
    // Any frame received restarts this time, so pings due at 30, 60 and 90 s may all be missed
    // before the stream is given up at 100 s. This side sends no pings of its own.
    limits.idle_timeout = kEventsSilence;
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    // The decorator is applied while the upgrade request is built, so it must be set before
    // async_handshake.
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
      request.set(http::field::authorization, "Bearer " + key_);
      request.set(http::field::user_agent, userAgent());
    }));
    ws.async_handshake(
        handshakeAnswer, Address(), kEventsPath, [&](const beast::error_code& shaken) {
          if (shaken) {
            const int status = static_cast<int>(handshakeAnswer.result_int());
            failure = status == 401
                          ? Failure{kServiceFailed, "the service refused the access key", {}}
                          : Failure{kServiceFailed,
                                    "the service refused the event stream: " + shaken.message() +
                                        (status ? " (HTTP " + std::to_string(status) + ")" : ""),
                                    {}};
            ioc.stop();
            return;
          }
          // A close can run after the handshake succeeded but before this handler; it saw open
          // still false and has already closed the socket, so no read is started.
          if (closing) return ioc.stop();
          open = true;
          readNext();
        });
  });
  ioc.run();
  {
    std::lock_guard lock(stopper.mutex_);
    stopper.close_ = nullptr;
  }
  // A wanted close also makes the pending step fail and may record a failure; closing turns that
  // into success.
  if (failure && !closing) return std::unexpected(*failure);
  return {};
}

bool Answers(const std::string& address, std::chrono::milliseconds limit) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  unsigned port = 0;
  const std::string_view portText = std::string_view(address).substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc{} || end != portText.data() + portText.size() || port == 0 || port > 65535) {
    return false;
  }
  beast::error_code parsed;
  // Accepts numeric addresses only; a host name is an error and is not looked up.
  auto host = net::ip::make_address(address.substr(0, colon), parsed);
  if (parsed) return false;
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  bool connected = false;
  // On expiry the connect completes with an error, so connected stays false, just as when the
  // connection is refused.
  stream.expires_after(limit);
  stream.async_connect(tcp::endpoint(host, static_cast<unsigned short>(port)),
                       [&](const beast::error_code& connectError) { connected = !connectError; });
  ioc.run();
  return connected;
}

}  // namespace vpnombrix::ctl
