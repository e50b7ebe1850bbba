#pragma once
// The self-signed certificate of the HTTPS proxy, made anew for every HTTPS proxy.

#include <string>

namespace vpnombrix::tor {

struct KeyPair {
  // The RSA private key in a PEM "RSA PRIVATE KEY" (PKCS #1) block.
  std::string keyPem;
  // The certificate in a PEM "CERTIFICATE" block.
  std::string certPem;
};

// An RSA 2048-bit key and a certificate signed by it: serial 123123, subject and issuer
// O="New Org.", CN="New Name", valid from now until the same moment five years later, with
// basic constraints (critical, not a certificate authority) and no other extension. When the
// key or the certificate cannot be made the process ends with a console message.
KeyPair GenerateKeys();

}  // namespace vpnombrix::tor
