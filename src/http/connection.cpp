// One connection of the server: reading a request's headers within their limit, the checks of
// the headers and the access check, the request's plan, its body, the handler on a task of the
// pool (or on the connection's I/O thread for a quick one), the answer, keep-alive, the hand-over
// of an upgraded connection, and the error answers and closes; and the I/O thread's deadline
// keeper, which holds every connection to its read and write deadlines.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <stdexcept>

#include "http/server_internal.hpp"
#include "logger/panic.hpp"

namespace vpnombrix::http::detail {
namespace {

// How long a connection that is being closed after an error answer keeps draining what the
// client still sends, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// An answer body up to this size keeps its buffer for the connection's next answer.
constexpr std::size_t kKeptBody = 64 * 1024;

// Writes the head of an answer with a body of length bytes, as Beast writes that of a
// response with a string body: the status line, the content type when there is one, the
// connection header where the version needs the connection's fate said, and the length.
void writeHead(std::string& out, unsigned version, int status,
               const std::optional<std::string>& contentType, bool keepAlive, std::size_t length) {
  const auto code = static_cast<beast_http::status>(status);
  if (length > 0 &&
      (beast_http::to_status_class(code) == beast_http::status_class::informational ||
       code == beast_http::status::no_content || code == beast_http::status::not_modified)) {
    // As Beast: such an answer must not have a body.
    throw std::invalid_argument("invalid response body");
  }
  out.assign("HTTP/x.x xxx ");
  out[5] = static_cast<char>('0' + version / 10);
  out[7] = static_cast<char>('0' + version % 10);
  out[9] = static_cast<char>('0' + status / 100 % 10);
  out[10] = static_cast<char>('0' + status / 10 % 10);
  out[11] = static_cast<char>('0' + status % 10);
  const auto reason = beast_http::obsolete_reason(code);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (contentType) {
    std::string_view type = *contentType;
    const auto first = type.find_first_not_of(" \t");
    type = first == std::string_view::npos
               ? std::string_view{}
               : type.substr(first, type.find_last_not_of(" \t") - first + 1);
    out += "Content-Type: ";
    out += type;
    out += "\r\n";
  }
  if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
  out.append(digits, end);
  out += "\r\n\r\n";
}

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

void DeadlineKeeper::Set(Slot& slot, Clock::time_point when, Session& session) {
  if (slot != entries_.end()) {
    // A later deadline stays where it was: when that comes, the connection moves it on.
    if (slot->first <= when) return;
    Move(slot, when);
  } else {
    slot = entries_.emplace_hint(entries_.end(), when, session.weak_from_this());
  }
  if (when < armedAt_) arm(when);
}

void DeadlineKeeper::Move(Slot& slot, Clock::time_point when) {
  auto node = entries_.extract(slot);
  node.key() = when;
  // Deadlines mostly come later than every other: the end is the usual place.
  slot = entries_.insert(entries_.end(), std::move(node));
}

void DeadlineKeeper::Clear(Slot& slot) {
  if (slot == entries_.end()) return;
  entries_.erase(slot);
  slot = entries_.end();
}

void DeadlineKeeper::Stop() {
  stopped_ = true;
  armedAt_ = Clock::time_point::max();
  ++waits_;
  timer_.cancel();
}

void DeadlineKeeper::arm(Clock::time_point when) {
  if (stopped_) return;
  armedAt_ = when;
  timer_.expires_at(when);
  timer_.async_wait([this, wait = ++waits_](beast::error_code ec) {
    if (!ec && wait == waits_) fire();
  });
}

void DeadlineKeeper::fire() {
  armedAt_ = Clock::time_point::max();
  const auto now = Clock::now();
  while (!entries_.empty() && entries_.begin()->first <= now) {
    auto first = entries_.begin();
    // The connection drops its entry or moves it past now; one that is gone is dropped here.
    if (auto session = first->second.lock()) {
      session->OnDeadline(now);
    } else {
      entries_.erase(first);
    }
  }
  if (!entries_.empty()) arm(entries_.begin()->first);
}

void Session::setDeadline(Clock::time_point when, Expiry expiry) {
  deadlineAt_ = when;
  expiry_ = expiry;
  io_.deadlines.Set(deadline_, when, *this);
}

void Session::OnDeadline(Clock::time_point now) {
  if (!closed_ && now < deadlineAt_) return io_.deadlines.Move(deadline_, deadlineAt_);
  io_.deadlines.Clear(deadline_);
  if (closed_) return;
  if (expiry_ == Expiry::CancelRead) {
    bodyTimedOut_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  // The operation in progress ends with the close; a handler still running finds the
  // connection closed.
  closeNow();
}

void Session::Start() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
}

// Graceful shutdown: a connection waiting for its next request is closed at once.
void Session::CloseIfIdle() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->closeNow();
  });
}

void Session::CloseSoon() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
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
  readDeadline_ = Clock::now() + core_->options.readTimeout;
  setDeadline(readDeadline_);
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
  readMore(std::max<std::size_t>(limit - std::min(limit, headerBytes_ + buffer_.size()), 1));
}

// Reads up to room bytes of the request's headers. Asio reads the socket right away and waits
// for the I/O loop to report more only when the socket has nothing yet; its read done right
// away completes through the loop, though. A new connection's first request has mostly arrived
// by the time it is accepted: that one is read here and served at once.
void Session::readMore(std::size_t room) {
  if (std::exchange(fresh_, false)) {
    beast::error_code ec;
    std::size_t n = socket_.read_some(buffer_.prepare(room), ec);
    if (ec != net::error::would_block && ec != net::error::try_again) return onRead(ec, n);
  }
  socket_.async_read_some(
      buffer_.prepare(room),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void Session::onRead(beast::error_code ec, std::size_t n) {
  buffer_.commit(n);
  if (ec) {
    bool started = headerBytes_ + buffer_.size() > 0;
    return failRead(ec == net::error::eof && !started
                        ? beast::error_code(beast_http::error::end_of_stream)
                        : ec);
  }
  idle_ = false;
  parseHeader();
}

void Session::onHeader() {
  idle_ = false;
  headerEnd_ = Clock::now();
  const auto& head = parser_->get();
  if (!ParseTarget(head.target()) ||
      (head.version() >= 11 && FindHeader(head, beast_http::field::host) == head.end())) {
    return answerAndClose(beast_http::status::bad_request, kTextType, "400 Bad Request");
  }
  // As the message's own keep_alive() would say, from what the parser noted on the way. Headers
  // that declare a body over the limit leave the parser short of done: such a connection is not
  // kept whoever answers.
  requestKeepAlive_ = parser_->is_header_done() && parser_->keep_alive();
  // The body is read only for an admitted request. The request takes the headers over; the
  // parser goes on with the body alone.
  ctx_ = std::make_shared<Context>(Request(std::move(parser_->get().base())));
  if (core_->options.admit && !core_->options.admit(*ctx_)) {
    ctx_.reset();
    return answerAndClose(beast_http::status::unauthorized, kJsonType,
                          R"({"error":"unauthorized","status":"error"})");
  }
  plan_ = core_->options.plan ? core_->options.plan(*ctx_) : RequestPlan{};
  if (bodyTooLarge_) return onBodyFailed(beast_http::error::body_limit);
  if (!parser_->is_done() &&
      beast::iequals(ctx_->Req()[beast_http::field::expect], "100-continue")) {
    auto res = std::make_shared<beast_http::response<beast_http::empty_body>>(
        beast_http::status::continue_, ctx_->Req().version());
    beast_http::async_write(socket_, *res,
                            [self = shared_from_this(), res](beast::error_code wec, std::size_t) {
                              if (wec) return self->closeNow();
                              self->readBody();
                            });
    return;
  }
  readBody();
}

// The body's read deadline cancels the read where the header's would close the connection: a
// handler that takes body failures can then still answer a body that stopped arriving.
void Session::readBody() {
  if (closed_) return;
  // What is buffered already (all of a small body, as a rule) is parsed here; only the rest is
  // read.
  parser_->eager(true);
  while (!parser_->is_done() && buffer_.size() > 0) {
    beast::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == beast_http::error::need_more) break;
    if (ec) return onBody(ec);
    if (used == 0) break;
  }
  if (parser_->is_done()) return onBody({});
  readingBody_ = true;
  bodyTimedOut_ = false;
  setDeadline(readDeadline_, Expiry::CancelRead);
  beast_http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->readingBody_ = false;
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
  // the answer; a handler that overruns it finds the connection closed.
  setDeadline(headerEnd_ + core_->options.writeTimeout);
  if (plan_.quick) {
    runHandler(*ctx);
    return onHandled(*ctx);
  }
  auto self = shared_from_this();
  ctx->SetStreamSink(makeSink(*ctx));
  bool queued = core_->pool.Post(
      [self, ctx] {
        self->runHandler(*ctx);
        std::lock_guard lock(self->core_->mutex);
        if (self->core_->closed) return;
        net::post(self->socket_.get_executor(), [self, ctx] { self->onHandled(*ctx); });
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
  if (Clock::now() >= headerEnd_ + core_->options.writeTimeout) {
    // The handler used up the write deadline: the answer is dropped with the connection.
    return closeNow();
  }
  if (auto& upgrade = ctx.PendingUpgrade()) {
    closed_ = true;
    io_.deadlines.Clear(deadline_);
    // The new owner gets the socket in the mode a socket starts in.
    beast::error_code ignored;
    socket_.non_blocking(false, ignored);
    core_->adopt(upgrade(beast::tcp_stream(std::move(socket_)), ctx.Req()));
    return;
  }
  // After a body that was not read in full, the rest of the stream is no request.
  answerAfterBodyFailure_ = ctx.BodyError() != nullptr;
  answerKeepAlive_ = requestKeepAlive_ && !core_->shuttingDown && !answerAfterBodyFailure_;
  answerBody_ = ctx.TakeResponseBody();
  writeHead(answerHead_, ctx.Req().version(), ctx.StatusCode(), ctx.ContentType(), answerKeepAlive_,
            answerBody_.size());
  // An answer to HEAD is the head that GET would have had, with no body: bytes after it would
  // be read as the start of the next answer on the connection.
  if (ctx.Req().method() == beast_http::verb::head) answerBody_.clear();
  writeAnswer();
}

// Writes the answer as far as the socket takes it now; a client that reads slowly gets the rest
// as the socket takes it, within the write deadline.
void Session::writeAnswer() {
  std::size_t sent = 0;
  const std::size_t total = answerHead_.size() + answerBody_.size();
  beast::error_code ec;
  while (sent < total) {
    sent += socket_.write_some(answerLeft(sent), ec);
    if (ec) break;
  }
  if (ec == net::error::would_block || ec == net::error::try_again) {
    net::async_write(
        socket_, answerLeft(sent),
        [self = shared_from_this()](beast::error_code wec, std::size_t) { self->onAnswered(wec); });
    return;
  }
  onAnswered(ec);
}

// What is left of the answer after its first sent bytes.
std::array<net::const_buffer, 2> Session::answerLeft(std::size_t sent) const {
  const std::size_t head = std::min(sent, answerHead_.size());
  return {net::buffer(answerHead_) + head, net::buffer(answerBody_) + (sent - head)};
}

void Session::onAnswered(beast::error_code ec) {
  // The buffers are kept for the next answer; a large body is let go.
  if (answerBody_.capacity() > kKeptBody) {
    std::string().swap(answerBody_);
  } else {
    answerBody_.clear();
  }
  if (ec) return closeNow();
  if (answerAfterBodyFailure_) return lingerClose();
  if (!answerKeepAlive_) return finish();
  nextRequest();
}

// The next request on a kept-alive connection. One already buffered (pipelined) is served from
// the I/O loop rather than from here, so that a long pipeline does not nest calls.
void Session::nextRequest() {
  if (buffer_.size() == 0) return readHeader();
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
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
  setDeadline(Clock::now() + core_->options.writeTimeout);
  beast_http::async_write(socket_, *res,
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
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(Clock::now() + kLingerTime);
  drain();
}

void Session::drain() {
  if (closed_) return;
  socket_.async_read_some(net::buffer(discard_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->closeNow();
                            self->drain();
                          });
}

void Session::closeNow() {
  if (closed_) return;
  closed_ = true;
  idle_ = false;
  io_.deadlines.Clear(deadline_);
  beast::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vpnombrix::http::detail
