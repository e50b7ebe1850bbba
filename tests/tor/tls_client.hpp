#pragma once
// A TLS client for the HTTPS proxy's tests (OpenSSL, no verification): sends one request,
// reads until the server closes, and keeps the server's certificate.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vpnombrix::tor::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct TlsExchange {
  bool handshake = false;
  std::string bytes;
  X509Ptr certificate;
};

TlsExchange TlsRequest(unsigned short port, const std::string& request);

}  // namespace vpnombrix::tor::testing
