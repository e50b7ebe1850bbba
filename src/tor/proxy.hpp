#pragma once
// The local proxies into Tor: a plain HTTP one and an HTTPS one whose TLS ends here with a
// self-signed certificate. Each reads one HTTP request per client connection, sends it through
// Tor's SOCKS port to port 80 of the requested host, reads the whole answer and returns it with
// an exact length. Diagnostics go to the console, not to the service log.
//
// A Server owns its listener and one io_context; ListenAndServe runs the accept loop and every
// connection (a coroutine each, with its own upstream connection) on the calling thread until
// Close. Connections share nothing with each other but the memory budget of their bodies. A
// failure inside one connection (memory exhausted included) ends that connection only; the
// accept loop goes on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "errortypes/errortypes.hpp"
#include "tor/budget.hpp"

namespace vpnombrix::tor {

// Bounds of one proxied exchange.
struct ProxyLimits {
  // From accepting a connection (and its TLS handshake) to the end of the client's request.
  std::chrono::milliseconds request{std::chrono::seconds(30)};
  // Longest wait for any one step on the upstream connection (SOCKS, request, each read of the
  // answer) and for each write to the client.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // Largest body of an answer (and of a request); beyond it the connection ends.
  std::uint64_t body = std::uint64_t{64} << 20;
  // Connections one proxy serves at once; further clients wait to be accepted.
  std::size_t connections = 64;
};

// What the bodies of all connections of a pair of proxies may hold at once: room for one
// exchange at the body limit each way, with the growth of a body of unknown length.
inline constexpr std::uint64_t kProxyMemory = std::uint64_t{160} << 20;

struct ProxyOptions {
  ProxyLimits limits;
  // The page sent when Tor cannot be reached; none (the fallback text) when empty.
  std::filesystem::path notFoundPage;
  // Shared by the proxies of one manager; a proxy without one gets its own of kProxyMemory.
  std::shared_ptr<MemoryBudget> memory;
};

// Where an installation keeps the not-found page: "../templates/404.html" from the executable's
// folder (never from the working folder, which for a service is the system's).
std::filesystem::path NotFoundPageOf(const std::filesystem::path& executableDir);

// What a client gets when the page file cannot be read: 31 bytes, two blanks after the "!".
inline constexpr std::string_view kNotFoundFallback = "Double 404 !  Pages Not Found !";

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts clients and serves each on its own coroutine until Close. domain is appended to
  // the host in Location headers and to ".onion" names in bodies (the service passes "").
  void ListenAndServe(const std::string& domain);
  // Stops accepting and ends every connection; ListenAndServe returns. Any thread.
  void Close();
  // The bound port.
  unsigned short Port() const;
  bool Tls() const;

 private:
  friend errortypes::Result<std::shared_ptr<Server>> NewHTTPServer(const std::string&,
                                                                   const std::string&,
                                                                   ProxyOptions);
  friend errortypes::Result<std::shared_ptr<Server>> NewHTTPSServer(const std::string&,
                                                                    const std::string&,
                                                                    ProxyOptions);
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A plain HTTP proxy listening on listenAddr ("127.0.0.1:port") into the SOCKS5 proxy at
// dialAddr.
[[nodiscard]] errortypes::Result<std::shared_ptr<Server>> NewHTTPServer(
    const std::string& listenAddr, const std::string& dialAddr, ProxyOptions options = {});
// The same behind TLS with a freshly made self-signed certificate.
[[nodiscard]] errortypes::Result<std::shared_ptr<Server>> NewHTTPSServer(
    const std::string& listenAddr, const std::string& dialAddr, ProxyOptions options = {});

}  // namespace vpnombrix::tor
