/*
 * Makes one blocking TLS exchange with the given port; a failed connection or handshake is
 * reported by handshake staying false, with no bytes.
 */
#include "tls_client.hpp"

#include "support/sockets.hpp"

namespace vpnombrix::tor::testing {

TlsExchange TlsRequest(unsigned short port, const std::string& request) {
  TlsExchange out;
  namespace sockets = vpnombrix::testing::sockets;
  sockets::Socket fd = sockets::Open();
  sockets::SetReceiveTimeout(fd, std::chrono::seconds(10));
  if (!sockets::Connect(fd, port)) {
    sockets::Close(fd);
    return out;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, sockets::SslFd(fd));
  if (SSL_connect(ssl) == 1) {
    out.handshake = true;
    // get1 takes its own reference, which out.certificate releases, so the certificate outlives
    // SSL_free.
    out.certificate.reset(SSL_get1_peer_certificate(ssl));
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) out.bytes.append(buffer, n);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd leaves closing the descriptor to the caller.
  sockets::Close(fd);
  return out;
}

}  // namespace vpnombrix::tor::testing
