// One connection of the server: reading a request's headers within their limit, the checks of
// the headers and the access check, the request's plan, its body, the handler on a task of the
// pool (or on the strand for a quick one), the answer, keep-alive, the hand-over of an upgraded
// connection, and the error answers and closes.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/server_internal.hpp"
#include "logger/panic.hpp"

namespace vpnombrix::http::detail {
namespace {

// How long a connection that is being closed after an error answer keeps draining what the
// client still sends, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// What a handler that takes body failures is told about a body not read in full.
errortypes::ErrorPtr bodyError(const beast::error_code& ec) {
  if (ec == beast_http::error::body_limit) return serverError("http: request body too large");
  if (ec == beast_http::error::partial_message || ec == beast_http::error::end_of_stream ||
      ec == net::error::eof) {
    return serverError("unexpected EOF");
  }
  if (ec == beast::error::timeout) return serverError("i/o timeout");
  return serverError(ec.message());
}

}  // namespace

void Session::Start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
}

// Graceful shutdown: a connection waiting for its next request is closed at once.
void Session::CloseIfIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->closeNow();
  });
}

void Session::CloseSoon() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void Session::readHeader() {
  if (closed_) return;
  if (core_->shuttingDown) return closeNow();
  idle_ = buffer_.size() == 0;
  bodyTooLarge_ = false;
  parser_.emplace();
  parser_->eager(false);
  parser_->header_limit(static_cast<std::uint32_t>(core_->options.headerLimit));
  parser_->body_limit(core_->options.bodyLimit);
  headerBytes_ = 0;
  readDeadline_ = std::chrono::steady_clock::now() + core_->options.readTimeout;
  stream_.expires_at(readDeadline_);
  parseHeader();
}

// Feeds what is buffered to the parser and reads more until the headers are complete. The
// limit counts the request line and every header line together, however they arrive.
void Session::parseHeader() {
  const std::size_t limit = core_->options.headerLimit;
  if (buffer_.size() > 0) {
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    headerBytes_ += used;
    if (ec == beast_http::error::body_limit && !parser_->is_header_done()) {
      // The headers are complete and declare a body over the limit: whether the server or
      // the handler answers that depends on the route, known once the headers pass.
      if (headerBytes_ > limit) return failRead(beast_http::error::header_limit);
      bodyTooLarge_ = true;
      return onHeader();
    }
    if (ec && ec != beast_http::error::need_more) return failRead(ec);
    if (parser_->is_header_done()) {
      if (headerBytes_ > limit) return failRead(beast_http::error::header_limit);
      return onHeader();
    }
    if (headerBytes_ + buffer_.size() >= limit) return failRead(beast_http::error::header_limit);
  }
  std::size_t room = limit - std::min(limit, headerBytes_ + buffer_.size());
  stream_.async_read_some(
      buffer_.prepare(std::max<std::size_t>(room, 1)),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->buffer_.commit(n);
        if (ec) {
          bool started = self->headerBytes_ + self->buffer_.size() > 0;
          return self->failRead(ec == net::error::eof && !started
                                    ? beast::error_code(beast_http::error::end_of_stream)
                                    : ec);
        }
        self->idle_ = false;
        self->parseHeader();
      });
}

void Session::onHeader() {
  idle_ = false;
  headerEnd_ = std::chrono::steady_clock::now();
  const auto& head = parser_->get();
  if (!ParseTarget(head.target()) ||
      (head.version() >= 11 && head.find(beast_http::field::host) == head.end())) {
    return answerAndClose(beast_http::status::bad_request, kTextType, "400 Bad Request");
  }
  // The body is read only for an admitted request.
  ctx_ = std::make_shared<Context>(Request(head.base()));
  if (core_->options.admit && !core_->options.admit(*ctx_)) {
    ctx_.reset();
    return answerAndClose(beast_http::status::unauthorized, kJsonType,
                          R"({"error":"unauthorized","status":"error"})");
  }
  plan_ = core_->options.plan ? core_->options.plan(*ctx_) : RequestPlan{};
  if (bodyTooLarge_) return onBodyFailed(beast_http::error::body_limit);
  if (!parser_->is_done() &&
      beast::iequals(parser_->get()[beast_http::field::expect], "100-continue")) {
    auto res = std::make_shared<beast_http::response<beast_http::empty_body>>(
        beast_http::status::continue_, parser_->get().version());
    beast_http::async_write(stream_, *res,
                            [self = shared_from_this(), res](beast::error_code wec, std::size_t) {
                              if (wec) return self->closeNow();
                              self->readBody();
                            });
    return;
  }
  readBody();
}

// The body's read deadline is kept by a timer of its own, which cancels the read where the
// stream's timer would close the connection: a handler that takes body failures can then
// still answer a body that stopped arriving.
void Session::readBody() {
  if (closed_) return;
  stream_.expires_never();
  readingBody_ = true;
  bodyTimedOut_ = false;
  bodyTimer_.expires_at(readDeadline_);
  bodyTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->readingBody_) return;
    self->bodyTimedOut_ = true;
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
  beast_http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->readingBody_ = false;
                           self->bodyTimer_.cancel();
                           if (ec == net::error::operation_aborted && self->bodyTimedOut_) {
                             ec = beast::error::timeout;
                           }
                           self->onBody(ec);
                         });
}

void Session::onBody(beast::error_code ec) {
  if (ec) return onBodyFailed(ec);
  auto ctx = std::move(ctx_);
  ctx->SetBody(std::move(parser_->get().body()));
  parser_.reset();
  dispatch(std::move(ctx));
}

// The body could not be read in full. Unless its route answers that itself, the server does.
void Session::onBodyFailed(beast::error_code ec) {
  if (closed_ || !plan_.takesBodyFailure) return failRead(ec);
  auto ctx = std::move(ctx_);
  ctx->SetBodyError(bodyError(ec));
  parser_.reset();
  dispatch(std::move(ctx));
}

void Session::dispatch(std::shared_ptr<Context> ctx) {
  // The write deadline runs from the end of the headers, across the handler, to the end of
  // the answer; a handler that overruns it finds the connection timed out.
  stream_.expires_at(headerEnd_ + core_->options.writeTimeout);
  auto self = shared_from_this();
  if (plan_.quick) {
    runHandler(*ctx);
    return onHandled(*ctx);
  }
  ctx->SetStreamSink(makeSink(*ctx));
  bool queued = core_->pool.Post(
      [self, ctx] {
        self->runHandler(*ctx);
        std::lock_guard lock(self->core_->mutex);
        if (self->core_->closed) return;
        net::post(self->stream_.get_executor(), [self, ctx] { self->onHandled(*ctx); });
      },
      plan_.lane);
  if (!queued) {
    ctx->ResetAnswer(503);
    ctx->Data(503, kJsonType, R"({"error":"busy","status":"error"})");
    onHandled(*ctx);
  }
}

void Session::runHandler(Context& ctx) {
  try {
    core_->handler(ctx);
  } catch (...) {
    // The router's own failure handler answers faults; this one keeps the server safe from a
    // handler installed without it.
    logger::LogPanic("handlers: Handler panic", std::current_exception());
    ctx.ResetAnswer(500);
  }
}

void Session::onHandled(Context& ctx) {
  if (closed_) return;
  if (ctx.Streamed()) return endStream(ctx.StreamComplete());
  if (std::chrono::steady_clock::now() >= headerEnd_ + core_->options.writeTimeout) {
    // The handler used up the write deadline: the answer is dropped with the connection.
    return closeNow();
  }
  if (auto& upgrade = ctx.PendingUpgrade()) {
    closed_ = true;
    stream_.expires_never();
    core_->adopt(upgrade(std::move(stream_), ctx.Req()));
    return;
  }
  auto res = std::make_shared<Response>(static_cast<beast_http::status>(ctx.StatusCode()),
                                        ctx.Req().version());
  if (ctx.ContentType()) res->set(beast_http::field::content_type, *ctx.ContentType());
  res->body() = ctx.ResponseBody();
  // After a body that was not read in full, the rest of the stream is no request.
  const bool bodyFailed = ctx.BodyError() != nullptr;
  bool keepAlive = ctx.Req().keep_alive() && !core_->shuttingDown && !bodyFailed;
  res->keep_alive(keepAlive);
  res->prepare_payload();
  beast_http::async_write(
      stream_, *res,
      [self = shared_from_this(), res, keepAlive, bodyFailed](beast::error_code ec, std::size_t) {
        if (ec) return self->closeNow();
        if (bodyFailed) return self->lingerClose();
        if (!keepAlive) return self->finish();
        self->readHeader();
      });
}

void Session::failRead(beast::error_code ec) {
  if (ec == beast_http::error::header_limit) {
    return answerAndClose(beast_http::status::request_header_fields_too_large, kTextType,
                          "431 Request Header Fields Too Large");
  }
  if (ec == beast_http::error::body_limit) {
    return answerAndClose(beast_http::status::payload_too_large, kTextType,
                          "413 Request Entity Too Large");
  }
  if (ec.category() == beast::error_code(beast_http::error::end_of_stream).category() &&
      ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message &&
      ec != beast_http::error::need_more) {
    return answerAndClose(beast_http::status::bad_request, kTextType, "400 Bad Request");
  }
  // The client went away, timed out or the server is closing.
  closeNow();
}

void Session::answerAndClose(beast_http::status status, const char* contentType, std::string text) {
  if (closed_) return;
  idle_ = false;
  auto res = std::make_shared<Response>(status, 11);
  res->set(beast_http::field::content_type, contentType);
  res->body() = std::move(text);
  res->keep_alive(false);
  res->prepare_payload();
  stream_.expires_after(core_->options.writeTimeout);
  beast_http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                            if (ec) return self->closeNow();
                            self->lingerClose();
                          });
}

// Ends the connection after a complete answer: the close sends the FIN after what was
// written, so no separate shutdown is needed.
void Session::finish() {
  closeNow();
}

// After an error answer the client may still be sending: half-close, read what comes for a
// moment, then close, so the client reads the answer instead of a reset.
void Session::lingerClose() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  if (closed_) return;
  stream_.async_read_some(net::buffer(discard_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->closeNow();
                            self->drain();
                          });
}

void Session::closeNow() {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  bodyTimer_.cancel();
  stream_.close();
}

}  // namespace vpnombrix::http::detail
