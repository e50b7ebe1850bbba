/*
 * Wraps POSIX sockets and Winsock in one set of calls for test peers. A server goes through Open,
 * Bind or BindLoopback, Listen and Accept; a client through Open and Connect; both then use
 * Receive and Send and end with Close. Failures come back as return values (kInvalid, 0, false or
 * a negative count), not as exceptions. The caller owns each socket and must close it. On Windows
 * the first Open also starts Winsock, so it has to come before the other calls.
 */
#include "support/sockets.hpp"

#include <optional>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vpnombrix::testing::sockets {
namespace {

// Takes the port in host order; address and port are stored in network order, as the socket calls
// expect.
sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// address:port, or nothing when address is no dotted IPv4 address.
std::optional<sockaddr_in> ipv4(const std::string& address, unsigned short port) {
  // Family and port come from the loopback address; inet_pton then replaces the address part
  // alone.
  sockaddr_in addr = loopback(port);
  // inet_pton resolves no names, so "localhost" gives nothing, just as a malformed address does.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

#ifdef _WIN32
SOCKET native(Socket s) {
  return static_cast<SOCKET>(s);
}

// Winsock for the whole test program, started once.
void startWinsock() {
  // A function-local static runs its initialiser once even when several threads arrive together.
  // If the start fails, creating the socket fails next and Open returns kInvalid.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
int native(Socket s) {
  return s;
}
#endif

}  // namespace

Socket Open() {
#ifdef _WIN32
  startWinsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kInvalid;
  // Older systems ignore the flag; the handle must not reach a child all the same.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
#else
  // The flag is set in the same call as the creation, so a program started from another thread in
  // between cannot inherit the descriptor. The -1 of a failure is kInvalid.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

unsigned short BindLoopback(Socket s, unsigned short port, bool reuseAddress) {
  return Bind(s, "127.0.0.1", port, reuseAddress);
}

unsigned short Bind(Socket s, const std::string& address, unsigned short port,
                    [[maybe_unused]] bool reuseAddress) {
#ifndef _WIN32
  if (reuseAddress) {
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
#endif
  auto parsed = ipv4(address, port);
  if (!parsed) return 0;
  sockaddr_in addr = *parsed;
  if (::bind(native(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  // With port 0 the system chooses the port during bind, so the address is read back: asking for 0
  // may return 40123.
  socklen_t len = sizeof addr;
  if (::getsockname(native(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool Listen(Socket s, int backlog) {
  return ::listen(native(s), backlog) == 0;
}

Socket Accept(Socket listener) {
#ifdef _WIN32
  SOCKET s = ::accept(native(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kInvalid;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
#else
  // An accepted socket does not take close-on-exec over from its listener, so it is asked for
  // again here.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

bool Connect(Socket s, unsigned short port) {
  return Connect(s, "127.0.0.1", port);
}

bool Connect(Socket s, const std::string& address, unsigned short port) {
  auto addr = ipv4(address, port);
  // An address that does not parse gives false before connect is tried.
  return addr && ::connect(native(s), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0;
}

void ConnectWithoutWaiting(Socket s, unsigned short port) {
#ifdef _WIN32
  // Non-blocking mode has to be set before connect, which would otherwise wait for the handshake.
  // The result of connect is dropped, as "in progress" is the usual answer.
  u_long nonBlocking = 1;
  ::ioctlsocket(native(s), FIONBIO, &nonBlocking);
#else
  ::fcntl(s, F_SETFL, O_NONBLOCK);
#endif
  sockaddr_in addr = loopback(port);
  ::connect(native(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

long Receive(Socket s, char* buffer, std::size_t size) {
#ifdef _WIN32
  return ::recv(native(s), buffer, static_cast<int>(size), 0);
#else
  for (;;) {
    const auto n = ::recv(s, buffer, size, 0);
    // A signal that arrives before any data is no failure, so the read starts again. A timeout
    // from SetReceiveTimeout reports another error and does end the loop.
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
#endif
}

long Send(Socket s, const char* data, std::size_t size) {
#ifdef _WIN32
  return ::send(native(s), data, static_cast<int>(size), 0);
#else
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and end the test
    // program. The count may be smaller than size; the caller sends the rest.
    const auto n = ::send(s, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
#endif
}

bool WaitReadable(Socket s, std::chrono::milliseconds wait) {
  // The deadline is fixed once, so a poll repeated after a signal gets the time left and not the
  // full wait again.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast truncates towards zero: 0.3 ms past the deadline still counts as 0, so a wait of 0
    // normally polls once without blocking.
    if (left.count() < 0) return false;
#ifdef _WIN32
    WSAPOLLFD p{native(s), POLLIN, 0};
    const int ready = ::WSAPoll(&p, 1, static_cast<int>(left.count()));
    return ready > 0;
#else
    pollfd p{s, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
#endif
  }
}

void SetReceiveTimeout(Socket s, std::chrono::milliseconds wait) {
#ifdef _WIN32
  const DWORD ms = static_cast<DWORD>(wait.count());
  ::setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  // POSIX wants seconds and microseconds: 1500 ms become 1 s and 500000 us. A wait of 0 means no
  // timeout at all, here and on Windows.
  timeval tv{static_cast<time_t>(wait.count() / 1000),
             static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

void Shutdown(Socket s) {
#ifdef _WIN32
  ::shutdown(native(s), SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

void ShutdownWrite(Socket s) {
#ifdef _WIN32
  ::shutdown(native(s), SD_SEND);
#else
  ::shutdown(s, SHUT_WR);
#endif
}

void Close(Socket s) {
  // Lets the result of a failed Open or Accept be passed in unchecked.
  if (s == kInvalid) return;
#ifdef _WIN32
  ::closesocket(native(s));
#else
  ::close(s);
#endif
}

int SslFd(Socket s) {
  // On Windows the handle is wider than int in 64-bit programs; the number stays right as long as
  // its value fits in an int.
  return static_cast<int>(s);
}

}  // namespace vpnombrix::testing::sockets
