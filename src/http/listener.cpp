// The server's listener: the accept loop on the accept strand, the connection limit, and the
// close of the listener.
#include <boost/asio/post.hpp>

#include "http/server_internal.hpp"
#include "logger/logger.hpp"

namespace vpnombrix::http::detail {
namespace {

// A connection's handlers must never run at the same time. With one I/O thread they cannot, so
// a strand per connection would only cost a dispatch on every step.
net::any_io_executor connectionExecutor(Server::Core& core) {
  if (core.threads == 1) return core.ioc.get_executor();
  return net::make_strand(core.ioc);
}

}  // namespace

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

void stopAccepting(const std::shared_ptr<Server::Core>& core) {
  net::post(core->acceptStrand, [core] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->acceptRetry.cancel();
  });
}

}  // namespace vpnombrix::http::detail
