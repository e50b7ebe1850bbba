#pragma once
// The server's own parts, shared by its files and by nothing outside the module: the state that
// the server object, its I/O threads, its connections and the request tasks share
// (Server::Core), one connection (Session), and the steps of the listener.
//
// server.cpp holds Server's public methods and the I/O threads, connection.cpp the
// per-connection session (read the headers, admit, plan, run the handler, answer, hand an
// upgrade over) and the deadline keeper, stream_answer.cpp the streamed answers, listener.cpp
// the accept loop and the connection limit.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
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

#if defined(__linux__) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// Asio waits with epoll on Linux, edge-triggered: the listener takes connections itself with
// accept4 (listener.cpp).
#define VPNOMBRIX_HTTP_EPOLL 1
#endif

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

// The deadlines of the connections of one I/O thread, kept by one timer. A connection's deadline
// moves with every request, mostly later: its entry here stays where it was until that time
// comes, and the connection then moves it on to its deadline of the moment. The timer is armed
// anew only for an entry earlier than the time it waits for, and when it fires, for the earliest
// entry left. So a request costs no timer system call and, as a rule, no change here at all.
// Touched only on its I/O thread.
class DeadlineKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  using Entries = std::multimap<Clock::time_point, std::weak_ptr<Session>>;
  // A connection's place among the deadlines; end() of the entries when it has none.
  using Slot = Entries::iterator;

  explicit DeadlineKeeper(net::io_context& ioc) : timer_(ioc) {}

  Slot None() { return entries_.end(); }
  // Makes sure that session hears of its deadline by when: adds its entry, or moves it earlier.
  void Set(Slot& slot, Clock::time_point when, Session& session);
  // Moves the entry in slot to when (later than now), without arming the timer: only while
  // the keeper calls the connection back.
  void Move(Slot& slot, Clock::time_point when);
  // Drops the deadline in slot (none is fine).
  void Clear(Slot& slot);
  // The server is closing: the timer waits no more, so that the I/O runs out of work.
  void Stop();

 private:
  void arm(Clock::time_point when);
  void fire();

  net::steady_timer timer_;
  Entries entries_;
  // The expiry the timer waits for; max when it waits for none.
  Clock::time_point armedAt_ = Clock::time_point::max();
  // Counts the waits, so that a wait superseded before its handler ran does nothing.
  std::uint64_t waits_ = 0;
  bool stopped_ = false;
};

// One I/O thread: its own io_context, run by that thread alone, and the deadlines of its
// connections. A connection stays on the thread that it was handed to when it was accepted, so
// its handlers never run at the same time and no strand is needed.
struct IoThread {
  net::io_context ioc{1};
  DeadlineKeeper deadlines{ioc};
  // Keeps run() going while there is nothing to do; guarded by the server's mutex.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
};

}  // namespace detail

// State shared by the server object, its I/O threads, its connections and the request tasks.
// `mutex` guards `sessions`, `upgraded`, `closed`, `serving`, `rejecting` and every I/O thread's
// `work`; `shuttingDown` is read without it.
struct Server::Core {
  explicit Core(ServerOptions o)
      : options(std::move(o)),
        threads(options.ioThreads != 0 ? options.ioThreads
                                       : std::clamp(std::thread::hardware_concurrency(), 1u, 2u)),
        pool(options.tasks),
        io(makeIo(threads)) {}

  static std::vector<std::unique_ptr<detail::IoThread>> makeIo(unsigned count) {
    std::vector<std::unique_ptr<detail::IoThread>> io;
    for (unsigned i = 0; i < count; ++i) io.push_back(std::make_unique<detail::IoThread>());
    return io;
  }

  ServerOptions options;
  // Threads that run the I/O.
  unsigned threads;
  Server::Handler handler;
  TaskPool pool;
  // The I/O threads; the first one runs on Serve's own thread and holds the listener.
  std::vector<std::unique_ptr<detail::IoThread>> io;
  tcp::acceptor acceptor{io.front()->ioc};
  net::steady_timer acceptRetry{io.front()->ioc};
  // The listener's protocol (set by Listen).
  tcp protocol = tcp::v4();
  // The I/O thread that the next accepted connection goes to (touched by the listener only).
  std::size_t nextIo = 0;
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
  // Set once Close has run: request tasks that finish later post nothing back.
  bool closed = false;
  std::atomic<bool> shuttingDown{false};

  net::io_context& listenerIo() { return io.front()->ioc; }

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

// One connection. Every member is touched only on the connection's I/O thread, except that the
// request task holds a reference while the handler runs (and touches nothing of it). A streamed
// answer's writes are posted to that thread by the task's sink.
//
// The socket is in non-blocking mode: an answer is written at once where the socket takes it
// whole, and only the rest waits for the socket, so that a request costs one read and one write
// and no round through the I/O loop in between. One deadline at a time covers the connection
// (DeadlineKeeper): reading a request, from the start of waiting for it to the end of its body;
// answering it, from the end of its headers to the end of the answer.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Core> core, IoThread& io, tcp::socket socket, std::uint64_t id)
      : core_(std::move(core)),
        io_(io),
        socket_(std::move(socket)),
        id_(id),
        deadline_(io.deadlines.None()) {}

  ~Session() { core_->forget(id_); }

  void Start();
  void CloseIfIdle();
  void CloseSoon();
  // The connection's entry among the deadlines has come (called by its DeadlineKeeper): it acts
  // when its deadline has passed, else moves the entry on to it.
  void OnDeadline(std::chrono::steady_clock::time_point now);

 private:
  using Response = beast_http::response<beast_http::string_body>;
  using Clock = std::chrono::steady_clock;

  // What the deadline does when it passes: close the connection, or, while a body is read,
  // cancel the read so that a handler that takes body failures can still answer.
  enum class Expiry { Close, CancelRead };

  // Reading a request and answering it (connection.cpp).
  void readHeader();
  void parseHeader();
  void readMore(std::size_t room);
  void onRead(beast::error_code ec, std::size_t n);
  void onHeader();
  void readBody();
  void onBody(beast::error_code ec);
  void onBodyFailed(beast::error_code ec);
  void dispatch(std::shared_ptr<Context> ctx);
  void runHandler(Context& ctx);
  void onHandled(Context& ctx);
  void writeAnswer();
  std::array<net::const_buffer, 2> answerLeft(std::size_t sent) const;
  void onAnswered(beast::error_code ec);
  void nextRequest();
  void setDeadline(Clock::time_point when, Expiry expiry = Expiry::Close);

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
  IoThread& io_;
  tcp::socket socket_;
  std::uint64_t id_;
  DeadlineKeeper::Slot deadline_;
  Clock::time_point deadlineAt_ = Clock::time_point::max();
  Expiry expiry_ = Expiry::Close;
  beast::flat_buffer buffer_;
  std::optional<beast_http::request_parser<beast_http::string_body>> parser_;
  // The request being read, made once its headers passed their checks.
  std::shared_ptr<Context> ctx_;
  RequestPlan plan_;
  Clock::time_point readDeadline_;
  Clock::time_point headerEnd_;
  std::size_t headerBytes_ = 0;
  // The request asks for the connection to be kept (from its version and Connection header).
  bool requestKeepAlive_ = false;
  // Nothing has been read yet.
  bool fresh_ = true;
  // The answer being written (its head and body), and what follows it.
  std::string answerHead_;
  std::string answerBody_;
  bool answerKeepAlive_ = false;
  bool answerAfterBodyFailure_ = false;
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

// The listener (listener.cpp). Accepts connections on the first I/O thread until the acceptor
// is closed, handing them to the I/O threads in turn and turning new ones away at the
// connection limit.
void startAccepting(const std::shared_ptr<Server::Core>& core);
// Closes the listener on its thread; connections already accepted carry on.
void stopAccepting(const std::shared_ptr<Server::Core>& core);

}  // namespace detail
}  // namespace vpnombrix::http
