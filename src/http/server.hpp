#pragma once
// The HTTP/1.1 server of the control API (Boost.Beast over Asio).
//
// I/O runs on a few threads, each with an io_context of its own; a connection stays on the
// thread that it was handed to when it was accepted. Each request's handler runs on a task of
// its own (TaskPool) and its answer is posted back to the connection's thread, so a blocking
// handler never stalls the I/O threads or other requests. Requests that the options mark quick
// (handlers that only touch memory) are handled on the connection's thread directly. Every read
// carries the header size limit and the body limit, and every request the read and write
// deadlines. Each request's task runs in the lane that its plan names, so that one group of
// requests that stalls holds no more than its lane's share of the workers.
//
// Before any body is read, a request must pass the checks of its headers: a target of a known
// form, a Host header in HTTP/1.1, and the access check (admit); a failure is answered at once
// and the connection closed, so an unauthenticated client never gets "100 Continue" and never
// has a body buffered.
//
// Ownership: connections, request tasks and upgraded connections share the server's state, and
// with it the handler and whatever the handler holds (the router and the services it reaches),
// so a request task that outlives the Server object still finds everything it uses alive.
//
// Lifecycle: Listen, then Serve on one thread until Shutdown or Close from another thread;
// Serve then fails with the "server closed" error. Close ends by stopping the I/O, so Serve
// returns even when a connection lingers; WaitForTasks then waits for request tasks still
// running.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errortypes/errortypes.hpp"
#include "http/context.hpp"
#include "http/task_pool.hpp"

namespace vpnombrix::http {

// How the server serves one request, decided once its headers are in.
struct RequestPlan {
  // Handled straight on the connection's I/O thread instead of on a task of its own: only for
  // handlers that never block.
  bool quick = false;
  // The lane of the request tasks (TaskPoolLimits::lanes) that its task runs in.
  std::size_t lane = 0;
  // Whether the handler runs even when the body cannot be read in full (over the body limit,
  // malformed, cut off by the client, or not complete by the read deadline), to answer that in
  // its own way: it finds the reason in Context::BodyError, and the connection closes after
  // its answer. Otherwise the server answers such a request itself: 413 for a body over the
  // limit, 400 for a malformed one; a body cut off closes the connection.
  bool takesBodyFailure = false;
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  // 0 picks a free port (tests).
  unsigned short port = 14245;
  // From the start of reading a request (or of waiting for the next one on a kept-alive
  // connection) to the end of its body.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
  // From the end of reading the request headers to the end of writing the answer.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  // Request line and headers together; beyond it the answer is 431.
  std::size_t headerLimit = 4096;
  // Request body; beyond it the answer is 413. Server lists from the client fit well within.
  std::uint64_t bodyLimit = 8u << 20;
  // Threads that run the I/O. One is enough for a local API whose handlers that may block run
  // on tasks of their own, and it keeps quick handlers from contending for the logger's lock;
  // 0 picks one per processor, at most 2.
  unsigned ioThreads = 1;
  // How each request is served, decided on its headers; empty serves every request on a task
  // in lane 0, with body failures answered by the server.
  std::function<RequestPlan(const Context&)> plan;
  // The access check, run on the headers alone (the body is still unread); false answers 401
  // and closes the connection. Empty admits everybody.
  std::function<bool(const Context&)> admit;
  // Open connections at most; past it new connections are closed at once.
  std::size_t maxConnections = 1024;
  // The request tasks; past their queue, or past the waiting limit of the request's lane, a
  // request is answered 503 "busy".
  TaskPoolLimits tasks;
};

// The text of the error Serve fails with after Shutdown or Close.
inline constexpr const char* kServerClosed = "http: Server closed";

class Server {
 public:
  using Handler = std::function<void(Context&)>;

  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error reads like "listen tcp 127.0.0.1:14245: bind: Address
  // already in use".
  [[nodiscard]] errortypes::Result<> Listen();
  // The bound port (after Listen).
  unsigned short Port() const;
  // Serves until Shutdown or Close. It never succeeds: its error says why it stopped, the error
  // kServerClosed then, or the error that stopped it. An exception from a handler or the I/O
  // is logged and serving goes on.
  [[nodiscard]] errortypes::Result<> Serve();
  // Listen, then Serve; the error of whichever stopped.
  [[nodiscard]] errortypes::Result<> ListenAndServe();

  // Stops accepting, closes idle connections and waits until every active request has been
  // answered or the deadline passes (then an error "context deadline exceeded"). Connections
  // close after their current answer; upgraded connections are left to Close.
  [[nodiscard]] errortypes::Result<> Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener, every connection and every upgraded connection at once, then stops
  // the I/O so that Serve returns, and lets the request workers end (TaskPool::Stop).
  void Close();
  // Waits until no request task is queued or running, or the deadline passes; true when none
  // is left.
  bool WaitForTasks(std::chrono::steady_clock::time_point deadline) const;

  // Open connections (upgraded ones not counted), for diagnostics and tests.
  std::size_t Connections() const;
  // Upgraded connections still registered.
  std::size_t UpgradedConnections() const;
  // The request tasks, for diagnostics and tests.
  const TaskPool& Tasks() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vpnombrix::http
