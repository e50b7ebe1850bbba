// The server's listener: the accept loop on the first I/O thread, the hand-over of each new
// connection to an I/O thread, the connection limit, and the close of the listener.
//
// On Linux the listener takes connections itself with accept4, already non-blocking and
// close-on-exec, and tells Asio the socket's mode, so that a connection costs no mode change
// of its own; the listener's no-delay option is inherited by every accepted socket. Elsewhere
// Asio accepts, and the accepted socket gets both options. Either way a connection's socket is
// non-blocking for its own reads and writes (connection.cpp).
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "http/server_internal.hpp"
#include "logger/logger.hpp"

#ifdef VPNOMBRIX_HTTP_EPOLL
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vpnombrix::http::detail {
namespace {

// How long the listener waits before accepting again after the system refused it a connection
// (out of descriptors or memory).
constexpr auto kAcceptRetry = std::chrono::milliseconds(5);

#ifdef VPNOMBRIX_HTTP_EPOLL
void waitForConnection(const std::shared_ptr<Server::Core>& core);

// An accepted socket that Asio is told is non-blocking already (accept4 made it so), and that
// was never duplicated, so that its close needs no removal from the I/O loop of its own.
class AcceptedSocket : public tcp::socket {
 public:
  AcceptedSocket(net::io_context& ioc, const tcp& protocol, int fd, beast::error_code& ec)
      : tcp::socket(ioc) {
    assign(protocol, fd, ec);
    if (ec) return;
    namespace ops = net::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state |= ops::user_set_non_blocking | ops::internal_non_blocking;
    state &= static_cast<ops::state_type>(~ops::possible_dup);
  }
};
#endif

void acceptLater(const std::shared_ptr<Server::Core>& core) {
  core->acceptRetry.expires_after(kAcceptRetry);
  core->acceptRetry.async_wait([core](beast::error_code ec) {
    if (!ec) startAccepting(core);
  });
}

// The I/O thread that the next connection goes to: each in turn.
IoThread& nextIo(Server::Core& core) {
  IoThread& io = *core.io[core.nextIo];
  core.nextIo = (core.nextIo + 1) % core.io.size();
  return io;
}

// Takes a new connection on, on the I/O thread io, or turns it away (refuse) at the connection
// limit. makeSocket makes its socket on io, or nothing when it cannot.
template <typename MakeSocket, typename Refuse>
void admit(const std::shared_ptr<Server::Core>& core, IoThread& io, MakeSocket&& makeSocket,
           Refuse&& refuse) {
  if (core->shuttingDown) return refuse();
  std::shared_ptr<Session> session;
  {
    std::unique_lock lock(core->mutex);
    if (core->sessions.size() >= core->options.maxConnections) {
      ++core->rejected;
      bool first = !std::exchange(core->rejecting, true);
      lock.unlock();
      refuse();
      if (first) {
        logger::Warning("handlers: Connection limit reached, closing new connections",
                        {{"limit", core->options.maxConnections}});
      }
      return;
    }
    if (std::exchange(core->rejecting, false)) {
      logger::Warning("handlers: Accepting connections again",
                      {{"closed", std::exchange(core->rejected, 0)}});
    }
    auto socket = makeSocket();
    if (!socket) return;
    std::uint64_t id = core->nextId++;
    session = std::make_shared<Session>(core, io, std::move(*socket), id);
    core->sessions.emplace(id, session);
  }
  session->Start();
}

#ifdef VPNOMBRIX_HTTP_EPOLL
// Takes the connection waiting, if any, then waits for the next. Asio's wait re-arms the
// listener in the I/O loop, which then reports at once a connection still waiting: so one
// connection per wake-up needs no second accept to learn that none is left.
void acceptOne(const std::shared_ptr<Server::Core>& core) {
  if (!core->acceptor.is_open()) return;
  for (;;) {
    const int fd =
        ::accept4(core->acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      IoThread& io = nextIo(*core);
      admit(
          core, io,
          [&]() -> std::optional<tcp::socket> {
            beast::error_code ec;
            AcceptedSocket socket(io.ioc, core->protocol, fd, ec);
            if (ec) {
              ::close(fd);
              return std::nullopt;
            }
            return std::optional<tcp::socket>(std::move(socket));
          },
          [fd] { ::close(fd); });
      break;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    // A connection reset before it was taken, or an interrupted call: the next one.
    if (error == ECONNABORTED || error == EINTR || error == EPROTO) continue;
    // Out of descriptors or memory: try again shortly.
    return acceptLater(core);
  }
  waitForConnection(core);
}

void waitForConnection(const std::shared_ptr<Server::Core>& core) {
  core->acceptor.async_wait(tcp::acceptor::wait_read, [core](beast::error_code ec) {
    if (ec == net::error::operation_aborted || !core->acceptor.is_open()) return;
    if (ec) return acceptLater(core);
    acceptOne(core);
  });
}
#endif

}  // namespace

void startAccepting(const std::shared_ptr<Server::Core>& core) {
#ifdef VPNOMBRIX_HTTP_EPOLL
  if (!core->acceptor.is_open()) return;
  if (!core->acceptor.non_blocking()) {
    // accept4 must never block the thread: a connection reported may be gone when it runs.
    beast::error_code ec;
    core->acceptor.non_blocking(true, ec);
    if (ec) return acceptLater(core);
  }
  waitForConnection(core);
#else
  IoThread& io = nextIo(*core);
  core->acceptor.async_accept(io.ioc, [core, &io](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !core->acceptor.is_open()) return;
    // Out of descriptors or a connection reset before it was taken: try again shortly.
    if (ec) return acceptLater(core);
    admit(
        core, io,
        [&]() -> std::optional<tcp::socket> {
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          socket.non_blocking(true, ignored);
          return std::optional<tcp::socket>(std::move(socket));
        },
        [&] {
          beast::error_code ignored;
          socket.close(ignored);
        });
    startAccepting(core);
  });
#endif
}

void stopAccepting(const std::shared_ptr<Server::Core>& core) {
  net::post(core->listenerIo(), [core] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->acceptRetry.cancel();
  });
}

}  // namespace vpnombrix::http::detail
