// The server's public methods: listening, serving on the I/O threads, the graceful shutdown,
// the close, and what the server tells about itself. Its connections live in connection.cpp and
// stream_answer.cpp, its accept loop in listener.cpp.
#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "http/server_internal.hpp"
#include "logger/panic.hpp"
#include "platform/socket.hpp"

namespace vpnombrix::http {

using detail::serverError;

namespace {

// How long Close lets the closes it posted run before it stops the I/O.
constexpr auto kCloseWait = std::chrono::milliseconds(250);

// Runs the I/O until it is stopped or runs out of work. A fault escaping a completion handler
// is logged and the loop goes on, so one bad request never leaves the port accepting into
// the backlog with nobody answering.
void runIo(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (...) {
      logger::LogPanic("handlers: Server I/O Panic", std::current_exception());
    }
  }
}

}  // namespace

Server::Server(ServerOptions options, Handler handler)
    : core_(std::make_shared<Core>(std::move(options))) {
  core_->handler = std::move(handler);
  for (auto& io : core_->io) io->work.emplace(io->ioc.get_executor());
}

Server::~Server() {
  Close();
  // Serve has returned: run what Close queued so that nothing queued keeps the shared state
  // alive.
  for (auto& io : core_->io) {
    io->ioc.restart();
    io->ioc.poll();
  }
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
  core_->protocol = endpoint.protocol();
  core_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  ec = platform::PrepareListener(static_cast<std::uintptr_t>(core_->acceptor.native_handle()));
  if (ec) return fail("socket", ec);
  // Answers go out as they are written, without waiting for the client's acknowledgement of
  // the last. Where accepted sockets inherit the option (Linux), this sets it for all of them;
  // elsewhere each accepted socket gets it, so a listener that refuses it is no failure.
  beast::error_code noDelay;
  core_->acceptor.set_option(tcp::no_delay(true), noDelay);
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

errortypes::Result<> Server::Serve() {
  if (!core_->listening) return errortypes::Fail(serverError("http: Server is not listening"));
  if (core_->shuttingDown) return errortypes::Fail(serverError(kServerClosed));
  {
    std::lock_guard lock(core_->mutex);
    core_->serving = true;
  }
  net::post(core_->listenerIo(), [core = core_] { detail::startAccepting(core); });
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < core_->io.size(); ++i)
    extra.emplace_back([core = core_, i] { runIo(core->io[i]->ioc); });
  runIo(core_->listenerIo());
  for (auto& t : extra) t.join();
  {
    std::lock_guard lock(core_->mutex);
    core_->serving = false;
  }
  core_->stopped.notify_all();
  if (core_->shuttingDown) return errortypes::Fail(serverError(kServerClosed));
  return errortypes::Fail(serverError("http: Server stopped"));
}

errortypes::Result<> Server::ListenAndServe() {
  if (auto listening = Listen(); !listening) return listening;
  return Serve();
}

errortypes::Result<> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  core_->shuttingDown = true;
  detail::stopAccepting(core_);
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
  detail::stopAccepting(core_);
  for (auto& session : core_->liveSessions()) session->CloseSoon();
  for (auto& connection : core_->takeUpgraded()) connection->Close();
  // The deadlines wait for nothing any more.
  for (auto& io : core_->io) {
    net::post(io->ioc, [core = core_, thread = io.get()] { thread->deadlines.Stop(); });
  }
  // The closes just posted are the last work: give them a moment to run so that Serve returns
  // on its own, then stop the I/O whatever still lingers (a draining connection).
  std::unique_lock lock(core_->mutex);
  for (auto& io : core_->io) io->work.reset();
  core_->stopped.wait_for(lock, kCloseWait, [&] { return !core_->serving; });
  for (auto& io : core_->io) io->ioc.stop();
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
