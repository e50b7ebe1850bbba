#include "http/server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/socket.hpp"

namespace vpnombrix::http {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Failures of the server itself (listening, serving, shutting down) are plain texts: their
// stack would only show the server's own machinery.
errortypes::ErrorPtr serverError(const std::string& text) {
  return errortypes::PlainCause(text);
}

// How long a connection that is being closed after an error answer keeps draining what the
// client still sends, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long Close lets the closes it posted run before it stops the I/O.
constexpr auto kCloseWait = std::chrono::milliseconds(250);

class Session;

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

// One write of a streamed answer, shared by the handler's task that waits for it and the
// connection that performs it. `done` and `ok` are guarded by the server's mutex.
struct StreamWrite {
  std::vector<std::string> parts;
  // The first write: it carries the head and starts watching the client.
  bool begin = false;
  bool chunked = false;
  bool keepAlive = false;
  bool done = false;
  bool ok = false;
};

}  // namespace

// State shared by the server object, its I/O threads, its connections and the request tasks.
// `mutex` guards `sessions`, `upgraded`, `closed`, `serving`, `rejecting` and `work`;
// `shuttingDown` is read without it.
struct Server::Core {
  explicit Core(ServerOptions o)
      : options(std::move(o)),
        threads(options.ioThreads != 0 ? options.ioThreads
                                       : std::clamp(std::thread::hardware_concurrency(), 1u, 2u)),
        pool(options.tasks) {}

  ServerOptions options;
  // Threads that run the I/O.
  unsigned threads;
  Server::Handler handler;
  TaskPool pool;
  net::io_context ioc{static_cast<int>(threads)};
  net::strand<net::io_context::executor_type> acceptStrand{net::make_strand(ioc)};
  tcp::acceptor acceptor{acceptStrand};
  net::steady_timer acceptRetry{acceptStrand};
  unsigned short port = 0;
  bool listening = false;

  mutable std::mutex mutex;
  std::condition_variable drained;
  std::condition_variable stopped;
  // Woken when a streamed answer's write completes and when the server closes.
  std::condition_variable streamWrites;
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::map<std::uint64_t, std::weak_ptr<Upgraded>> upgraded;
  std::uint64_t nextId = 0;
  // Serve's threads are running the I/O.
  bool serving = false;
  // New connections are being turned away at the connection limit (one log line per burst).
  bool rejecting = false;
  std::uint64_t rejected = 0;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // Set once Close has run: request tasks that finish later post nothing back.
  bool closed = false;
  std::atomic<bool> shuttingDown{false};

  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    sessions.erase(id);
    if (sessions.empty()) drained.notify_all();
  }

  std::vector<std::shared_ptr<Session>> liveSessions() {
    std::vector<std::shared_ptr<Session>> live;
    std::lock_guard lock(mutex);
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    return live;
  }

  // Registers a connection taken over by a handler; a server already closed closes it at once.
  void adopt(std::shared_ptr<Upgraded> connection) {
    if (!connection) return;
    {
      std::lock_guard lock(mutex);
      if (!closed) {
        std::erase_if(upgraded, [](const auto& entry) { return entry.second.expired(); });
        upgraded.emplace(nextId++, connection);
        return;
      }
    }
    connection->Close();
  }

  std::vector<std::shared_ptr<Upgraded>> takeUpgraded() {
    std::vector<std::shared_ptr<Upgraded>> live;
    std::lock_guard lock(mutex);
    for (auto& [id, weak] : upgraded) {
      if (auto u = weak.lock()) live.push_back(std::move(u));
    }
    upgraded.clear();
    return live;
  }
};

namespace {

// One connection. Every member is touched only on the connection's executor (a strand, or the
// one I/O thread), except that the request task holds a reference while the handler runs (and
// touches nothing of it). A streamed answer's writes are posted to that executor by the task's
// sink.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Core> core, tcp::socket socket, std::uint64_t id)
      : core_(std::move(core)), stream_(std::move(socket)), id_(id) {}

  ~Session() { core_->forget(id_); }

  void Start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // Graceful shutdown: a connection waiting for its next request is closed at once.
  void CloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->closeNow();
    });
  }

  void CloseSoon() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  using Response = beast_http::response<beast_http::string_body>;

  void readHeader() {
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
  void parseHeader() {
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

  void onHeader() {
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
      auto res = std::make_shared<beast_http::response<beast_http::empty_body>>(beast_http::status::continue_,
                                                                    parser_->get().version());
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
  void readBody() {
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

  void onBody(beast::error_code ec) {
    if (ec) return onBodyFailed(ec);
    auto ctx = std::move(ctx_);
    ctx->SetBody(std::move(parser_->get().body()));
    parser_.reset();
    dispatch(std::move(ctx));
  }

  // The body could not be read in full. Unless its route answers that itself, the server does.
  void onBodyFailed(beast::error_code ec) {
    if (closed_ || !plan_.takesBodyFailure) return failRead(ec);
    auto ctx = std::move(ctx_);
    ctx->SetBodyError(bodyError(ec));
    parser_.reset();
    dispatch(std::move(ctx));
  }

  void dispatch(std::shared_ptr<Context> ctx) {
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

  void runHandler(Context& ctx) {
    try {
      core_->handler(ctx);
    } catch (...) {
      // The router's own failure handler answers faults; this one keeps the server safe from a
      // handler installed without it.
      logger::LogPanic("handlers: Handler panic", std::current_exception());
      ctx.ResetAnswer(500);
    }
  }

  void onHandled(Context& ctx) {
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

  // Streamed answers. The handler's task hands each write over (streamWrite) and waits; the
  // first write starts a read that notices the client going away meanwhile. After the handler
  // endStream completes the body or, when it was cut short, closes the connection.
 public:
  std::shared_ptr<StreamSink> makeSink(const Context& ctx);

  void streamWrite(const std::shared_ptr<StreamWrite>& op) {
    if (closed_ || clientGone_) return completeWrite(op, false);
    if (std::chrono::steady_clock::now() >= headerEnd_ + core_->options.writeTimeout) {
      // Past the write deadline: the stream is cut off here (a write started now would still
      // go out before its timer fires).
      closeNow();
      return completeWrite(op, false);
    }
    if (op->begin) {
      streamChunked_ = op->chunked;
      streamKeepAlive_ = op->keepAlive;
      watchClient();
    }
    std::vector<net::const_buffer> buffers;
    for (const auto& part : op->parts) buffers.push_back(net::buffer(part));
    // The answer's write deadline runs from the end of the request headers, as for every
    // answer: a stream that outlasts it is cut off. Only the write timer is set; the watching
    // read has none.
    stream_.expires_at(headerEnd_ + core_->options.writeTimeout);
    net::async_write(stream_, buffers,
                     [self = shared_from_this(), op](beast::error_code ec, std::size_t) {
                       if (ec) self->closeNow();
                       self->completeWrite(op, !ec);
                     });
  }

 private:
  void completeWrite(const std::shared_ptr<StreamWrite>& op, bool ok) {
    std::lock_guard lock(core_->mutex);
    op->done = true;
    op->ok = ok;
    core_->streamWrites.notify_all();
  }

  // A client that closes or resets its side while its answer streams is gone: the connection
  // closes, so the next write fails and the producer is not asked again. Bytes that arrive
  // instead (a pipelined request) stay buffered for the next request, and watching stops.
  void watchClient() {
    watching_ = true;
    stream_.expires_never();
    stream_.async_read_some(buffer_.prepare(1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->watching_ = false;
                              self->buffer_.commit(n);
                              if (ec && ec != net::error::operation_aborted) {
                                self->clientGone_ = true;
                                self->closeNow();
                              }
                              if (auto then = std::exchange(self->afterWatch_, nullptr)) then();
                            });
  }

  void endStream(bool complete) {
    if (closed_) return;
    // A body cut short must not look complete: the close ends it.
    if (!complete) return closeNow();
    auto next = [self = shared_from_this()] {
      if (self->closed_) return;
      if (!self->streamKeepAlive_) return self->finish();
      self->readHeader();
    };
    auto afterBody = [self = shared_from_this(), next] {
      if (!self->watching_) return next();
      self->afterWatch_ = next;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    };
    if (!streamChunked_) return afterBody();
    if (std::chrono::steady_clock::now() >= headerEnd_ + core_->options.writeTimeout) {
      return closeNow();  // the last chunk is past the write deadline
    }
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    stream_.expires_at(headerEnd_ + core_->options.writeTimeout);
    net::async_write(stream_, net::buffer(kLastChunk.data(), kLastChunk.size()),
                     [self = shared_from_this(), afterBody](beast::error_code ec, std::size_t) {
                       if (ec) return self->closeNow();
                       afterBody();
                     });
  }

  void failRead(beast::error_code ec) {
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

  void answerAndClose(beast_http::status status, const char* contentType, std::string text) {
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
  void finish() { closeNow(); }

  // After an error answer the client may still be sending: half-close, read what comes for a
  // moment, then close, so the client reads the answer instead of a reset.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    if (closed_) return;
    stream_.async_read_some(net::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    bodyTimer_.cancel();
    stream_.close();
  }

  std::shared_ptr<Server::Core> core_;
  beast::tcp_stream stream_;
  net::steady_timer bodyTimer_{stream_.get_executor()};
  std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
  // The request being read, made once its headers passed their checks.
  std::shared_ptr<Context> ctx_;
  RequestPlan plan_;
  std::chrono::steady_clock::time_point readDeadline_;
  std::chrono::steady_clock::time_point headerEnd_;
  std::size_t headerBytes_ = 0;
  // The headers declared a body over the limit.
  bool bodyTooLarge_ = false;
  bool readingBody_ = false;
  bool bodyTimedOut_ = false;
  std::array<char, 4096> discard_{};
  bool idle_ = true;
  bool closed_ = false;
  // The streamed answer in progress.
  bool streamChunked_ = false;
  bool streamKeepAlive_ = false;
  bool watching_ = false;
  bool clientGone_ = false;
  std::function<void()> afterWatch_;
};

// The sink a request task streams into. It builds the bytes on the task, hands them to the
// connection's executor and waits, unless the server has closed, which would leave the write
// never run.
class SessionSink : public StreamSink {
 public:
  SessionSink(std::shared_ptr<Session> session, net::any_io_executor executor,
              std::shared_ptr<Server::Core> core, unsigned version, bool keepAlive)
      : session_(std::move(session)),
        executor_(std::move(executor)),
        core_(std::move(core)),
        version_(version),
        keepAlive_(keepAlive) {}

  bool Begin(int status, const std::optional<std::string>& contentType,
             std::optional<std::uint64_t> length, std::string first) override {
    beast_http::response<beast_http::empty_body> head(static_cast<beast_http::status>(status), version_);
    if (contentType) head.set(beast_http::field::content_type, *contentType);
    auto op = std::make_shared<StreamWrite>();
    op->begin = true;
    if (length) {
      head.content_length(*length);
    } else if (version_ >= 11) {
      head.chunked(true);
      chunked_ = true;
    } else {
      // An HTTP/1.0 client reads a body of unknown length up to the close.
      keepAlive_ = false;
    }
    head.keep_alive(keepAlive_ && !core_->shuttingDown);
    op->chunked = chunked_;
    op->keepAlive = head.keep_alive();
    std::ostringstream text;
    text << head.base();
    op->parts.push_back(std::move(text).str());
    addPiece(*op, std::move(first));
    return run(op);
  }

  bool Write(std::string piece) override {
    auto op = std::make_shared<StreamWrite>();
    addPiece(*op, std::move(piece));
    return run(op);
  }

 private:
  void addPiece(StreamWrite& op, std::string piece) const {
    if (chunked_) op.parts.push_back(fmt::format("{:x}\r\n", piece.size()));
    op.parts.push_back(std::move(piece));
    if (chunked_) op.parts.emplace_back("\r\n");
  }

  bool run(const std::shared_ptr<StreamWrite>& op) {
    std::unique_lock lock(core_->mutex);
    if (core_->closed) return false;
    net::post(executor_, [session = session_, op] { session->streamWrite(op); });
    core_->streamWrites.wait(lock, [&] { return op->done || core_->closed; });
    return op->done && op->ok;
  }

  std::shared_ptr<Session> session_;
  // The connection's executor, taken when the sink was made on it.
  net::any_io_executor executor_;
  std::shared_ptr<Server::Core> core_;
  unsigned version_;
  bool keepAlive_;
  bool chunked_ = false;
};

std::shared_ptr<StreamSink> Session::makeSink(const Context& ctx) {
  return std::make_shared<SessionSink>(shared_from_this(), stream_.get_executor(), core_,
                                       ctx.Req().version(),
                                       ctx.Req().keep_alive() && !ctx.BodyError());
}

// Runs the I/O until it is stopped or runs out of work. A fault escaping a completion handler
// is logged and the loop goes on, so one bad request never leaves the port accepting into
// the backlog with nobody answering.
void runIo(Server::Core& core) {
  for (;;) {
    try {
      core.ioc.run();
      return;
    } catch (...) {
      logger::LogPanic("handlers: Server I/O Panic", std::current_exception());
    }
  }
}

// A connection's handlers must never run at the same time. With one I/O thread they cannot, so
// a strand per connection would only cost a dispatch on every step.
net::any_io_executor connectionExecutor(Server::Core& core) {
  if (core.threads == 1) return core.ioc.get_executor();
  return net::make_strand(core.ioc);
}

void doAccept(const std::shared_ptr<Server::Core>& core) {
  core->acceptor.async_accept(
      connectionExecutor(*core), [core](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !core->acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors or a connection reset before it was taken: try again shortly.
          core->acceptRetry.expires_after(std::chrono::milliseconds(5));
          core->acceptRetry.async_wait([core](beast::error_code wec) {
            if (!wec) doAccept(core);
          });
          return;
        }
        if (core->shuttingDown) {
          socket.close(ec);
          return;
        }
        std::shared_ptr<Session> session;
        {
          std::unique_lock lock(core->mutex);
          if (core->sessions.size() >= core->options.maxConnections) {
            ++core->rejected;
            bool first = !std::exchange(core->rejecting, true);
            lock.unlock();
            socket.close(ec);
            if (first) {
              logger::Warning("handlers: Connection limit reached, closing new connections",
                              {{"limit", core->options.maxConnections}});
            }
            return doAccept(core);
          }
          if (std::exchange(core->rejecting, false)) {
            logger::Warning("handlers: Accepting connections again",
                            {{"closed", std::exchange(core->rejected, 0)}});
          }
          std::uint64_t id = core->nextId++;
          socket.set_option(tcp::no_delay(true), ec);
          session = std::make_shared<Session>(core, std::move(socket), id);
          core->sessions.emplace(id, session);
        }
        session->Start();
        doAccept(core);
      });
}

}  // namespace

Server::Server(ServerOptions options, Handler handler)
    : core_(std::make_shared<Core>(std::move(options))) {
  core_->handler = std::move(handler);
  core_->work.emplace(core_->ioc.get_executor());
}

Server::~Server() {
  Close();
  // Serve has returned: run what Close queued so that nothing queued keeps the shared state
  // alive.
  core_->ioc.restart();
  core_->ioc.poll();
}

errortypes::Result<> Server::Listen() {
  const auto& o = core_->options;
  auto fail = [&](const char* step, const beast::error_code& ec) {
    beast::error_code ignored;
    core_->acceptor.close(ignored);
    return errortypes::Fail(serverError(
        fmt::format("listen tcp {}:{}: {}: {}", o.address, o.port, step, ec.message())));
  };
  beast::error_code ec;
  auto address = net::ip::make_address(o.address, ec);
  if (ec) return fail("address", ec);
  tcp::endpoint endpoint(address, o.port);
  core_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  ec = platform::PrepareListener(static_cast<std::uintptr_t>(core_->acceptor.native_handle()));
  if (ec) return fail("socket", ec);
  core_->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  core_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  core_->port = core_->acceptor.local_endpoint(ec).port();
  core_->listening = true;
  return {};
}

unsigned short Server::Port() const {
  return core_->port;
}

errortypes::ErrorPtr Server::Serve() {
  if (!core_->listening) return serverError("http: Server is not listening");
  if (core_->shuttingDown) return serverError(kServerClosed);
  {
    std::lock_guard lock(core_->mutex);
    core_->serving = true;
  }
  net::dispatch(core_->acceptStrand, [core = core_] { doAccept(core); });
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < core_->threads; ++i)
    extra.emplace_back([core = core_] { runIo(*core); });
  runIo(*core_);
  for (auto& t : extra) t.join();
  {
    std::lock_guard lock(core_->mutex);
    core_->serving = false;
  }
  core_->stopped.notify_all();
  if (core_->shuttingDown) return serverError(kServerClosed);
  return serverError("http: Server stopped");
}

errortypes::ErrorPtr Server::ListenAndServe() {
  if (auto listening = Listen(); !listening) return listening.error();
  return Serve();
}

namespace {

// Closes the listener on its strand; connections already accepted carry on.
void stopAccepting(const std::shared_ptr<Server::Core>& core) {
  net::post(core->acceptStrand, [core] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->acceptRetry.cancel();
  });
}

}  // namespace

errortypes::Result<> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  core_->shuttingDown = true;
  stopAccepting(core_);
  for (auto& session : core_->liveSessions()) session->CloseIfIdle();
  std::unique_lock lock(core_->mutex);
  if (!core_->drained.wait_until(lock, deadline, [&] { return core_->sessions.empty(); })) {
    return errortypes::Fail(serverError("context deadline exceeded"));
  }
  return {};
}

void Server::Close() {
  core_->shuttingDown = true;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    core_->streamWrites.notify_all();
  }
  stopAccepting(core_);
  for (auto& session : core_->liveSessions()) session->CloseSoon();
  for (auto& connection : core_->takeUpgraded()) connection->Close();
  // The closes just posted are the last work: give them a moment to run so that Serve returns
  // on its own, then stop the I/O whatever still lingers (a draining connection).
  std::unique_lock lock(core_->mutex);
  core_->work.reset();
  core_->stopped.wait_for(lock, kCloseWait, [&] { return !core_->serving; });
  core_->ioc.stop();
  lock.unlock();
  // No request comes any more: the request workers end once the tasks they have are done, so
  // that a task group they count in becomes idle.
  core_->pool.Stop();
}

bool Server::WaitForTasks(std::chrono::steady_clock::time_point deadline) const {
  return core_->pool.WaitIdle(deadline);
}

std::size_t Server::UpgradedConnections() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::size_t>(std::count_if(core_->upgraded.begin(), core_->upgraded.end(),
                                                [](const auto& e) { return !e.second.expired(); }));
}

const TaskPool& Server::Tasks() const {
  return core_->pool;
}

std::size_t Server::Connections() const {
  std::lock_guard lock(core_->mutex);
  return core_->sessions.size();
}

}  // namespace vpnombrix::http
