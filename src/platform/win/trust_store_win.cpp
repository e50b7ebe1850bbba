#include "platform/trust_store.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>

#include "platform/win/win_util.hpp"

namespace vpnombrix::platform {

std::error_code AddSystemTrustAnchors(X509_STORE* store) {
  if (store == nullptr) return std::make_error_code(std::errc::invalid_argument);
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return win::Win32Error(GetLastError());
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    if ((cert->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read is left out
    // Adding a certificate the store holds already fails harmlessly.
    X509_STORE_add_cert(store, x509);
    X509_free(x509);
  }
  ERR_clear_error();
  CertCloseStore(roots, 0);
  return {};
}

}  // namespace vpnombrix::platform
