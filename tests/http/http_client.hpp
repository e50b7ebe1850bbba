#pragma once
// A small blocking HTTP/1.1 client over loopback for the tests: raw sockets, so that tests can
// also send malformed, oversized or half requests.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/sockets.hpp"

namespace vpnombrix::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string{} : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.contains(name); }
};

// A loopback listener on a free port that accepts only when asked, with the given backlog.
class IdleListener {
 public:
  explicit IdleListener(int backlog);
  ~IdleListener();
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;
  unsigned short Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Fills the accept queue (of a listener made with backlog 0), so that the handshake of every
  // later connection attempt stalls.
  void Fill();
  // Takes every connection waiting in the queue and says how many there were.
  int Connections();

 private:
  sockets::Socket socket_ = sockets::kInvalid;
  unsigned short port_ = 0;
  std::vector<sockets::Socket> filler_;
};

// A connected socket, closed on destruction.
class Connection {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
  explicit Connection(unsigned short port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Tries to connect; nothing when the connection is refused.
  static std::optional<sockets::Socket> TryConnect(unsigned short port);

  void Send(const std::string& bytes);
  // Ends the sending side (the server reads the end of the stream); answers can still be read.
  void CloseWrite();
  // Reads one answer (status line, headers, Content-Length body). Nothing when the server
  // closed the connection before a complete answer or nothing came within the wait.
  std::optional<HttpReply> Read(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Waits until the server closes the connection; false when it is still open after wait.
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Reads exactly n bytes (or fewer when the connection closes).
  std::string ReadBytes(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  sockets::Socket fd_ = sockets::kInvalid;
  std::string buffer_;
  bool eof_ = false;
};

// One request on a fresh connection. headers is "Name: value\r\n" lines.
std::optional<HttpReply> Fetch(unsigned short port, const std::string& method,
                               const std::string& target, const std::string& headers = {},
                               const std::string& body = {});

// "Authorization: Bearer <key>\r\n".
std::string Bearer(const std::string& key);

}  // namespace vpnombrix::testing
