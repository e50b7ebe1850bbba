#include "http_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vpnombrix::testing {
namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr int kSendFlags = 0;
constexpr int kShutWrite = SD_SEND;
// Winsock is started once for the test program, before its first socket.
bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
bool interrupted() { return false; }
std::string lastError() { return "Winsock error " + std::to_string(::WSAGetLastError()); }
int pollOne(pollfd& p, int ms) { return ::WSAPoll(&p, 1, ms); }
#else
using Native = int;
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
bool startWinsock() { return true; }
bool interrupted() { return errno == EINTR; }
std::string lastError() { return std::strerror(errno); }
int pollOne(pollfd& p, int ms) { return ::poll(&p, 1, ms); }
#endif

Native native(SocketHandle socket) { return static_cast<Native>(socket); }

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

SocketHandle OpenTcpSocket(bool nonBlocking) {
  if (!startWinsock()) return kNoSocket;
#ifdef _WIN32
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long on = nonBlocking ? 1 : 0;
  ::ioctlsocket(s, FIONBIO, &on);
  return static_cast<SocketHandle>(s);
#else
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  return s < 0 ? kNoSocket : s;
#endif
}

bool ConnectLoopback(SocketHandle socket, unsigned short port) {
  sockaddr_in addr = loopback(port);
  return ::connect(native(socket), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void CloseSocket(SocketHandle socket) {
  if (socket == kNoSocket) return;
#ifdef _WIN32
  ::closesocket(native(socket));
#else
  ::close(native(socket));
#endif
}

IdleListener::IdleListener(int backlog) : socket_(OpenTcpSocket(/*nonBlocking=*/true)) {
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (socket_ == kNoSocket ||
      ::bind(native(socket_), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(native(socket_), backlog) != 0 ||
      ::getsockname(native(socket_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(socket_);
    throw std::runtime_error("cannot listen on loopback: " + lastError());
  }
  port_ = ntohs(addr.sin_port);
}

IdleListener::~IdleListener() {
  for (auto socket : filler_) CloseSocket(socket);
  CloseSocket(socket_);
}

void IdleListener::Fill() {
  for (int i = 0; i < 4; ++i) {
    SocketHandle socket = OpenTcpSocket(/*nonBlocking=*/true);
    if (socket == kNoSocket) throw std::runtime_error("no socket: " + lastError());
    ConnectLoopback(socket, port_);
    filler_.push_back(socket);
  }
}

int IdleListener::Connections() {
  int count = 0;
  for (;;) {
    const Native accepted = ::accept(native(socket_), nullptr, nullptr);
#ifdef _WIN32
    if (accepted == INVALID_SOCKET) return count;
#else
    if (accepted < 0) return count;
#endif
    CloseSocket(static_cast<SocketHandle>(accepted));
    ++count;
  }
}

std::optional<SocketHandle> Connection::TryConnect(unsigned short port) {
  SocketHandle s = OpenTcpSocket();
  if (s == kNoSocket) return std::nullopt;
  if (!ConnectLoopback(s, port)) {
    CloseSocket(s);
    return std::nullopt;
  }
  return s;
}

Connection::Connection(unsigned short port) {
  auto fd = TryConnect(port);
  if (!fd) throw std::runtime_error("connect failed: " + lastError());
  fd_ = *fd;
}

Connection::~Connection() { CloseSocket(fd_); }

void Connection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(native(fd_), bytes.data() + sent,
                          static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)),
                          kSendFlags);
    if (n <= 0) {
      if (n < 0 && interrupted()) continue;
      return;  // The server closed; the reading side tells the test.
    }
    sent += static_cast<std::size_t>(n);
  }
}

void Connection::CloseWrite() { ::shutdown(native(fd_), kShutWrite); }

bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{native(fd_), POLLIN, 0};
    int r = pollOne(p, static_cast<int>(left.count()));
    if (r < 0 && interrupted()) continue;
    if (r <= 0) return false;
    char chunk[16384];
    const auto n = ::recv(native(fd_), chunk, sizeof chunk, 0);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<HttpReply> Connection::Read(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);
  HttpReply reply;
  auto lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  auto space = statusLine.find(' ');
  if (space == std::string::npos) return std::nullopt;
  reply.status = std::stoi(statusLine.substr(space + 1, 3));
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    pos = next == std::string::npos ? head.size() : next + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
  }
  std::size_t length = 0;
  if (reply.HasHeader("content-length")) length = std::stoul(reply.Header("content-length"));
  while (buffer_.size() < length) {
    if (!fill(deadline)) return std::nullopt;
  }
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

bool Connection::WaitClosed(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!eof_) {
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

std::string Connection::ReadBytes(std::size_t n, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (buffer_.size() < n) {
    if (!fill(deadline)) break;
  }
  std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
  buffer_.erase(0, out.size());
  return out;
}

std::optional<HttpReply> Fetch(unsigned short port, const std::string& method,
                               const std::string& target, const std::string& headers,
                               const std::string& body) {
  Connection c(port);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  c.Send(request);
  return c.Read();
}

std::string Bearer(const std::string& key) {
  return "Authorization: Bearer " + key + "\r\n";
}

}  // namespace vpnombrix::testing
