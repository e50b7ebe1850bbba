#pragma once
// The server's own parts, shared by its files and by nothing outside the module: the state that
// the server object, its I/O threads, its connections and the request tasks share
// (Server::Core), one connection (Session), and the steps of the listener.
//
// server.cpp holds Server's public methods and the I/O loop, connection.cpp the per-connection
// session (read the headers, admit, plan, run the handler, answer, hand an upgrade over),
// stream_answer.cpp the streamed answers, listener.cpp the accept loop and the connection limit.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"

namespace vpnombrix::http {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace detail {

// Failures of the server itself (listening, serving, shutting down) are plain texts: their
// stack would only show the server's own machinery.
inline errortypes::ErrorPtr serverError(const std::string& text) {
  return errortypes::PlainCause(text);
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

class Session;

}  // namespace detail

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
  std::map<std::uint64_t, std::weak_ptr<detail::Session>> sessions;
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

  std::vector<std::shared_ptr<detail::Session>> liveSessions() {
    std::vector<std::shared_ptr<detail::Session>> live;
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

namespace detail {

// One connection. Every member is touched only on the connection's executor (a strand, or the
// one I/O thread), except that the request task holds a reference while the handler runs (and
// touches nothing of it). A streamed answer's writes are posted to that executor by the task's
// sink.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Core> core, tcp::socket socket, std::uint64_t id)
      : core_(std::move(core)), stream_(std::move(socket)), id_(id) {}

  ~Session() { core_->forget(id_); }

  void Start();
  void CloseIfIdle();
  void CloseSoon();

 private:
  using Response = beast_http::response<beast_http::string_body>;

  // Reading a request and answering it (connection.cpp).
  void readHeader();
  void parseHeader();
  void onHeader();
  void readBody();
  void onBody(beast::error_code ec);
  void onBodyFailed(beast::error_code ec);
  void dispatch(std::shared_ptr<Context> ctx);
  void runHandler(Context& ctx);
  void onHandled(Context& ctx);

  // Streamed answers (stream_answer.cpp). The handler's task hands each write over
  // (streamWrite) and waits; the first write starts a read that notices the client going away
  // meanwhile. After the handler endStream completes the body or, when it was cut short, closes
  // the connection.
 public:
  std::shared_ptr<StreamSink> makeSink(const Context& ctx);
  void streamWrite(const std::shared_ptr<StreamWrite>& op);

 private:
  void completeWrite(const std::shared_ptr<StreamWrite>& op, bool ok);
  void watchClient();
  void endStream(bool complete);

  // Failed reads, error answers and the close (connection.cpp).
  void failRead(beast::error_code ec);
  void answerAndClose(beast_http::status status, const char* contentType, std::string text);
  void finish();
  void lingerClose();
  void drain();
  void closeNow();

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

// The listener (listener.cpp). Accepts connections on the accept strand until the acceptor is
// closed, turning new ones away at the connection limit.
void doAccept(const std::shared_ptr<Server::Core>& core);
// Closes the listener on its strand; connections already accepted carry on.
void stopAccepting(const std::shared_ptr<Server::Core>& core);

}  // namespace detail
}  // namespace vpnombrix::http
