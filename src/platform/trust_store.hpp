#pragma once
// The machine's trusted root certificates, for TLS clients that check public servers.

#include <openssl/x509.h>

#include <system_error>

namespace vpnombrix::platform {

// Adds the machine's trusted root certificates to store: OpenSSL's default locations here
// (the system's CA bundle), the "ROOT" system certificate store on Windows, where a statically
// built OpenSSL has no usable default locations. A certificate the store already holds is not
// an error.
std::error_code AddSystemTrustAnchors(X509_STORE* store);

}  // namespace vpnombrix::platform
