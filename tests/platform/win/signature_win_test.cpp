// VerifySignature on Windows, up to what Wine can stand in for: the refusals before and by
// WinVerifyTrust. A file with a real signature needs its root in the machine's trusted roots,
// which only a Windows machine has; the signer comparison after it is tested on its own in
// signer_test.
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/signature.hpp"
#include "win/win_test_support.hpp"

namespace vpnombrix::platform {
namespace {

// A self-signed certificate in PEM, to stand as a trust anchor.
std::string selfSignedPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Test Root"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

class SignatureWin : public ::testing::Test {
 protected:
  void SetUp() override {
    wintest::WriteAll(anchor_, selfSignedPem());
    // An unsigned program: the helper, copied.
    wintest::WriteAll(unsigned_, wintest::ReadAll(wintest::ChildProgram()));
  }
  SignatureResult verify(const std::filesystem::path& file, const std::filesystem::path& anchor,
                         const std::string& signer) {
    return VerifySignature(file, {anchor, signer});
  }
  wintest::TempFolder dir_;
  std::filesystem::path anchor_ = dir_ / L"update-ca.pem";
  std::filesystem::path unsigned_ = dir_ / L"ombrixup.exe";
};

TEST_F(SignatureWin, RefusesWithoutAUsablePolicy) {
  struct Case {
    std::filesystem::path anchor;
    std::string signer;
    std::string reason;
  };
  wintest::WriteAll(dir_ / L"empty.pem", "no certificate here");
  for (const auto& c : {Case{anchor_, "", "no expected signer is configured"},
                        Case{anchor_, "VPN Ombrix", "invalid expected signer"},
                        Case{{}, "CN=VPN Ombrix", "no trust anchor is configured"},
                        Case{dir_ / L"missing.pem", "CN=VPN Ombrix", "trust anchor not found"},
                        Case{dir_ / L"empty.pem", "CN=VPN Ombrix", "cannot load the trust anchor"}}) {
    auto result = verify(unsigned_, c.anchor, c.signer);
    EXPECT_FALSE(result.valid);
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
  }
}

TEST_F(SignatureWin, RefusesAnUnsignedOrMissingFile) {
  auto result = verify(unsigned_, anchor_, "CN=VPN Ombrix");
  EXPECT_FALSE(result.valid);
  EXPECT_NE(result.reason.find("signature does not verify"), std::string::npos) << result.reason;
  result = verify(dir_ / L"missing.exe", anchor_, "CN=VPN Ombrix");
  EXPECT_FALSE(result.valid);
  EXPECT_NE(result.reason.find("file not found"), std::string::npos) << result.reason;
}

TEST_F(SignatureWin, AcceptsOnlyTheExpectedSignerOfAValidSignature) {
  GTEST_SKIP() << "needs a real Windows machine: WinVerifyTrust accepts a signature only when "
                  "its root is among the machine's trusted roots, which a test cannot set up "
                  "under Wine; the signer comparison is tested in signer_test";
}

}  // namespace
}  // namespace vpnombrix::platform
