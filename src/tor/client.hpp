#pragma once
// An HTTP client whose every connection goes through a SOCKS5 proxy (Tor's port), host names
// passed to the proxy unresolved. Plain GET and POST, following redirects the usual way (at most
// 10); "https" URLs are verified against the system's trust anchors. Optionally one overall time
// limit, from the call to the end of the answer's body (redirects included); none by default.
// Blocking: each call runs its own small I/O loop on the calling thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::tor {

// An answer whose body is read piece by piece as it arrives.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int StatusCode() const { return status_; }
  // The declared length of the body, when the answer has one.
  std::optional<std::uint64_t> ContentLength() const { return contentLength_; }
  // The answer's headers in their order.
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  // The next piece of the body: never empty before the end of the body, empty at its end.
  [[nodiscard]] errortypes::Result<std::string> Read();
  // Closes the connection (also done on destruction).
  void Close();

 private:
  friend class Client;
  struct Impl;
  explicit Response(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  std::optional<std::uint64_t> contentLength_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

class Client {
 public:
  // limit: the whole exchange, body included, at most this long; zero means no limit.
  explicit Client(std::string proxyAddress, std::chrono::milliseconds limit = {})
      : proxy_(std::move(proxyAddress)), limit_(limit) {}

  [[nodiscard]] errortypes::Result<std::unique_ptr<Response>> Get(const std::string& url) const;
  [[nodiscard]] errortypes::Result<std::unique_ptr<Response>> Post(const std::string& url,
                                                                   const std::string& contentType,
                                                                   std::string body) const;

 private:
  errortypes::Result<std::unique_ptr<Response>> exchange(const std::string& method,
                                                         const std::string& url,
                                                         const std::string& contentType,
                                                         std::string body) const;
  std::string proxy_;
  std::chrono::milliseconds limit_;
};

// A client through the SOCKS5 proxy at proxyAddress ("host:port").
inline Client NewTorClient(const std::string& proxyAddress, std::chrono::milliseconds limit = {}) {
  return Client(proxyAddress, limit);
}

}  // namespace vpnombrix::tor
