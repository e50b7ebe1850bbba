// Streamed answers: the sink a request task writes its answer into piece by piece, and the
// connection's side of it, which performs each write on the connection's executor, watches for
// the client going away meanwhile and ends the body.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "http/server_internal.hpp"

namespace vpnombrix::http::detail {
namespace {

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
    beast_http::response<beast_http::empty_body> head(static_cast<beast_http::status>(status),
                                                      version_);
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

}  // namespace

std::shared_ptr<StreamSink> Session::makeSink(const Context& ctx) {
  return std::make_shared<SessionSink>(shared_from_this(), socket_.get_executor(), core_,
                                       ctx.Req().version(),
                                       requestKeepAlive_ && !ctx.BodyError());
}

void Session::streamWrite(const std::shared_ptr<StreamWrite>& op) {
  if (closed_ || clientGone_) return completeWrite(op, false);
  if (Clock::now() >= headerEnd_ + core_->options.writeTimeout) {
    // Past the write deadline: the stream is cut off here (a write started now could still
    // go out before the deadline is seen to).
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
  // answer (set when the handler was dispatched): a stream that outlasts it is cut off.
  net::async_write(socket_, buffers,
                   [self = shared_from_this(), op](beast::error_code ec, std::size_t) {
                     if (ec) self->closeNow();
                     self->completeWrite(op, !ec);
                   });
}

void Session::completeWrite(const std::shared_ptr<StreamWrite>& op, bool ok) {
  std::lock_guard lock(core_->mutex);
  op->done = true;
  op->ok = ok;
  core_->streamWrites.notify_all();
}

// A client that closes or resets its side while its answer streams is gone: the connection
// closes, so the next write fails and the producer is not asked again. Bytes that arrive
// instead (a pipelined request) stay buffered for the next request, and watching stops.
void Session::watchClient() {
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(1024),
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

void Session::endStream(bool complete) {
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
    self->socket_.cancel(ignored);
  };
  if (!streamChunked_) return afterBody();
  if (Clock::now() >= headerEnd_ + core_->options.writeTimeout) {
    return closeNow();  // the last chunk is past the write deadline
  }
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  net::async_write(socket_, net::buffer(kLastChunk.data(), kLastChunk.size()),
                   [self = shared_from_this(), afterBody](beast::error_code ec, std::size_t) {
                     if (ec) return self->closeNow();
                     afterBody();
                   });
}

}  // namespace vpnombrix::http::detail
