// Authenticode verification on Windows. WinVerifyTrust (WINTRUST_ACTION_GENERIC_VERIFY_V2, no
// user interface) checks the signature, the file's hash and the chain up to a root that Windows
// trusts. Revocation is not checked and no address is fetched (WTD_REVOKE_NONE,
// WTD_CACHE_ONLY_URL_RETRIEVAL), as in the POSIX backend: the check never reaches the network,
// and the deployment's own trust anchor and signer are what keep another signer out.
//
// Then, from the verified state: the chain that Windows built must hold one of the
// certificates of the trust anchor file (compared as encoded certificates), and the signing
// certificate's subject must match the expected signer, compared attribute by attribute as
// values (platform/signer.hpp), never as text.
#include <windows.h>
// wintrust.h and softpub.h need the types of windows.h first.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "platform/file.hpp"
#include "platform/signature.hpp"
#include "platform/signer.hpp"
#include "platform/win/win_util.hpp"

namespace vpnombrix::platform {
namespace fs = std::filesystem;
namespace {

// A PEM file of a few roots is a few kilobytes; anything near this is not one.
constexpr std::uintmax_t kAnchorLimit = 1u << 20;

using Der = std::vector<unsigned char>;

SignatureResult fail(std::string reason) {
  return {false, std::move(reason)};
}

// The certificates of a PEM file, DER-encoded; an error text when there are none.
std::expected<std::vector<Der>, std::string> loadAnchors(const fs::path& file) {
  auto pem = ReadFile(file, kAnchorLimit);
  if (!pem) return std::unexpected("cannot read the trust anchor: " + pem.error().message());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
  if (!bio) return std::unexpected("out of memory");
  std::vector<Der> anchors;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length > 0) anchors.emplace_back(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
  }
  if (anchors.empty()) return std::unexpected("cannot load the trust anchor");
  return anchors;
}

// Closes the state that a verification left open.
class TrustState {
 public:
  TrustState(GUID action, WINTRUST_DATA& data) : action_(action), data_(data) {}
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
  ~TrustState() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }

 private:
  GUID action_;
  WINTRUST_DATA& data_;
};

SignatureResult verify(const fs::path& file, const SignaturePolicy& policy) {
  if (policy.expectedSigner.empty()) return fail("no expected signer is configured");
  auto expected = ExpectedSigner::Parse(policy.expectedSigner);
  if (!expected) {
    return fail("invalid expected signer \"" + policy.expectedSigner + "\": " + expected.error());
  }
  if (policy.trustAnchor.empty()) return fail("no trust anchor is configured");
  std::error_code ec;
  if (!fs::is_regular_file(policy.trustAnchor, ec)) {
    return fail("trust anchor not found: " + policy.trustAnchor.string());
  }
  auto anchors = loadAnchors(policy.trustAnchor);
  if (!anchors) return fail(anchors.error());
  if (!fs::is_regular_file(file, ec)) return fail("file not found: " + file.string());

  const std::wstring path = file.wstring();
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status =
      ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  TrustState state(action, data);
  if (status != ERROR_SUCCESS) {
    return fail("signature does not verify: " +
                win::Win32Error(static_cast<DWORD>(status)).message());
  }

  CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
  CRYPT_PROVIDER_SGNR* signer =
      provider != nullptr ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* signing = signer != nullptr ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (signing == nullptr || signing->pCert == nullptr) {
    return fail("no signing certificate: the verified signature names none");
  }

  bool anchored = false;
  for (DWORD i = 0; i < signer->csCertChain && !anchored; ++i) {
    const CERT_CONTEXT* cert = signer->pasCertChain[i].pCert;
    if (cert == nullptr) continue;
    const Der encoded(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    for (const auto& anchor : *anchors) anchored = anchored || anchor == encoded;
  }
  if (!anchored) return fail("signing certificate does not chain to the trust anchor");

  const CERT_NAME_BLOB& name = signing->pCert->pCertInfo->Subject;
  const std::span<const unsigned char> subject(name.pbData, name.cbData);
  if (!expected->Matches(subject)) return fail("unexpected signer: " + SubjectText(subject));
  return {true, {}};
}

}  // namespace

SignatureResult VerifySignature(const fs::path& file, const SignaturePolicy& policy) {
  try {
    return verify(file, policy);
  } catch (const std::exception& e) {
    return fail(std::string("signature check failed: ") + e.what());
  }
}

}  // namespace vpnombrix::platform
