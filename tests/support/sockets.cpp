#include "support/sockets.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vpnombrix::testing::sockets {
namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

#ifdef _WIN32
SOCKET native(Socket s) {
  return static_cast<SOCKET>(s);
}

// Winsock for the whole test program, started once.
void startWinsock() {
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
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

unsigned short BindLoopback(Socket s, unsigned short port, [[maybe_unused]] bool reuseAddress) {
#ifndef _WIN32
  if (reuseAddress) {
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
#endif
  sockaddr_in addr = loopback(port);
  if (::bind(native(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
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
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

bool Connect(Socket s, unsigned short port) {
  sockaddr_in addr = loopback(port);
  return ::connect(native(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void ConnectWithoutWaiting(Socket s, unsigned short port) {
#ifdef _WIN32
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
  return static_cast<long>(::recv(s, buffer, size, 0));
#endif
}

long Send(Socket s, const char* data, std::size_t size) {
#ifdef _WIN32
  return ::send(native(s), data, static_cast<int>(size), 0);
#else
  return static_cast<long>(::send(s, data, size, MSG_NOSIGNAL));
#endif
}

void Shutdown(Socket s) {
#ifdef _WIN32
  ::shutdown(native(s), SD_BOTH);
#else
  ::shutdown(s, SHUT_RDWR);
#endif
}

void Close(Socket s) {
  if (s == kInvalid) return;
#ifdef _WIN32
  ::closesocket(native(s));
#else
  ::close(s);
#endif
}

int SslFd(Socket s) {
  return static_cast<int>(s);
}

}  // namespace vpnombrix::testing::sockets
