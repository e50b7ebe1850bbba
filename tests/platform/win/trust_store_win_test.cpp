// The machine's trusted roots for TLS clients. Wine's "ROOT" certificate store holds the host's
// CA bundle, so a certificate of that bundle must be trusted by an OpenSSL store filled by
// AddSystemTrustAnchors, and a certificate made here must not.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/trust_store.hpp"

namespace vpnombrix::platform {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert selfSignedRoot() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Trust Store Test Root"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

// The first certificate of the host's CA bundle, seen through Wine's Z: drive.
Cert hostBundleRoot() {
  std::ifstream in(L"Z:\\etc\\ssl\\certs\\ca-certificates.crt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  if (pem.empty()) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// Whether store accepts cert as a chain of its own.
bool trusted(X509_STORE* store, X509* cert) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

TEST(TrustStoreWin, TheSystemRootsAndOnlyThemAreTrusted) {
  EXPECT_EQ(AddSystemTrustAnchors(nullptr), std::errc::invalid_argument);
  Cert hostRoot = hostBundleRoot();
  if (!hostRoot) GTEST_SKIP() << "the host has no CA bundle for Wine's ROOT store";
  Cert ownRoot = selfSignedRoot();

  X509_STORE* empty = X509_STORE_new();
  EXPECT_FALSE(trusted(empty, hostRoot.get()));
  X509_STORE_free(empty);

  X509_STORE* store = X509_STORE_new();
  ASSERT_FALSE(AddSystemTrustAnchors(store));
  EXPECT_TRUE(trusted(store, hostRoot.get()));
  EXPECT_FALSE(trusted(store, ownRoot.get()));
  // A second fill finds every certificate there already, which is no failure.
  EXPECT_FALSE(AddSystemTrustAnchors(store));
  EXPECT_TRUE(trusted(store, hostRoot.get()));
  X509_STORE_free(store);
}

}  // namespace
}  // namespace vpnombrix::platform
