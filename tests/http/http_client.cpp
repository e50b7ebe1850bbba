/*
 * Gives tests both ends of a loopback TCP conversation: a listener whose queue can be filled or
 * drained on request, and a blocking client that parses HTTP answers. Everything the client
 * receives goes through fill, which appends to buffer_; Read and ReadBytes take their bytes off
 * its front, so what one call leaves over serves the next. Each reading call turns its wait into
 * one deadline for all its fills. Fetch combines these steps for a single request.
 */
#include "http_client.hpp"

#include <algorithm>
#include <stdexcept>

namespace vpnombrix::testing {

IdleListener::IdleListener(int backlog) : socket_(sockets::Open()) {
  // The order matters: port_ is set inside the condition, and listening is tried only once the
  // socket is bound.
  if (socket_ == sockets::kInvalid || (port_ = sockets::BindLoopback(socket_)) == 0 ||
      !sockets::Listen(socket_, backlog)) {
    // A constructor that throws gets no destructor call, so the socket is closed here.
    sockets::Close(socket_);
    throw std::runtime_error("cannot listen on loopback");
  }
}

IdleListener::~IdleListener() {
  for (auto socket : filler_) sockets::Close(socket);
  sockets::Close(socket_);
}

void IdleListener::Fill() {
  for (int i = 0; i < 4; ++i) {
    const sockets::Socket socket = sockets::Open();
    if (socket == sockets::kInvalid) throw std::runtime_error("no socket");
    // Attempts beyond the queue's room do not complete, so waiting for them would stall the test.
    // The sockets stay in filler_ until destruction to keep their places.
    sockets::ConnectWithoutWaiting(socket, port_);
    filler_.push_back(socket);
  }
}

int IdleListener::Connections() {
  int count = 0;
  // The zero wait only polls, so an empty queue ends the count instead of blocking in Accept.
  while (sockets::WaitReadable(socket_, std::chrono::milliseconds(0))) {
    const sockets::Socket accepted = sockets::Accept(socket_);
    if (accepted == sockets::kInvalid) break;
    sockets::Close(accepted);
    ++count;
  }
  return count;
}

std::optional<sockets::Socket> Connection::TryConnect(unsigned short port) {
  sockets::Socket fd = sockets::Open();
  if (fd == sockets::kInvalid) return std::nullopt;
  if (!sockets::Connect(fd, port)) {
    sockets::Close(fd);
    return std::nullopt;
  }
  // The caller now owns the socket and must close it.
  return fd;
}

Connection::Connection(unsigned short port) {
  auto fd = TryConnect(port);
  if (!fd) throw std::runtime_error("connect failed to port " + std::to_string(port));
  fd_ = *fd;
}

Connection::~Connection() {
  sockets::Close(fd_);
}

void Connection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    long n = sockets::Send(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return;  // The server closed; the reading side tells the test.
    // A send may take only part of the data: if 4 of 10 bytes go out, the next round starts at
    // offset 4 with 6 left.
    sent += static_cast<std::size_t>(n);
  }
}

void Connection::CloseWrite() {
  sockets::ShutdownWrite(fd_);
}

bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The remainder is cut to whole milliseconds, so less than one counts as expired. This leaves
  // eof_ unset, which is how callers tell a timeout from a close.
  if (left.count() <= 0 || !sockets::WaitReadable(fd_, left)) return false;
  char chunk[16384];
  long n = sockets::Receive(fd_, chunk, sizeof chunk);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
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
  // In "HTTP/1.1 404 Not Found" the space is at index 8, so the three characters from index 9 give
  // 404.
  reply.status = std::stoi(statusLine.substr(space + 1, 3));
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    // The last header line has no line break of its own, because head was cut before the blank
    // line; it runs to the end.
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
  // Without a Content-Length the body stays empty, and any bytes after the head remain in buffer_
  // for ReadBytes.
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
    // Data arriving meanwhile is kept in buffer_ and the wait goes on; only a timeout gives false.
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
  // A POST with an empty body still announces a length of 0.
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
