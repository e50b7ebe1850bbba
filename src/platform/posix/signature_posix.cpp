// Authenticode verification on POSIX. Debian's osslsigncode checks the signature and its chain
// against the trust anchor alone; the signature is then extracted and parsed with OpenSSL, and
// the signing certificate's subject is compared with the expected signer attribute by
// attribute, as values (platform/signer.hpp). The text report is never parsed for the signer.
// Where osslsigncode is missing, every check fails with that reason.
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/signature.hpp"
#include "platform/signer.hpp"
#include "platform/system.hpp"

namespace vpnombrix::platform {
namespace fs = std::filesystem;
namespace {

// An extracted signature is a few kilobytes; anything near this is not one.
constexpr std::uintmax_t kSignatureLimit = 16u << 20;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A folder only this process can read, removed with everything in it when the object ends.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::error_code> Make() {
    std::string pattern = (TempDir() / "vpnombrix-signature-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return PrivateFolder(pattern);
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;  // A folder left behind holds only a copy of a public signature.
    fs::remove_all(path_, ignored);
  }
  const fs::path& Path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The signing certificate of the signature: the one certificate that the only signer's issuer
// and serial number name. Two certificates under the same name would leave open which one a
// verifier used, so that is refused.
std::expected<X509*, std::string> signingCertificate(PKCS7* p7) {
  if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return std::unexpected("not signed data");
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) {
    return std::unexpected("not exactly one signer");
  }
  const PKCS7_ISSUER_AND_SERIAL* id = sk_PKCS7_SIGNER_INFO_value(signers, 0)->issuer_and_serial;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  X509* found = nullptr;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    X509* cert = sk_X509_value(certs, i);
    if (X509_NAME_cmp(X509_get_issuer_name(cert), id->issuer) != 0 ||
        ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), id->serial) != 0) {
      continue;
    }
    if (found != nullptr) return std::unexpected("two certificates name the signer");
    found = cert;
  }
  if (found == nullptr) return std::unexpected("the signer's certificate is missing");
  return found;
}

// Whether cert chains to the trust anchor through the signature's own certificates. The
// validity times were osslsigncode's to check (against the time stamp, where there is one).
std::expected<void, std::string> chainsToAnchor(X509* cert, PKCS7* p7, const fs::path& anchor) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return std::unexpected("out of memory");
  if (X509_STORE_load_file(store.get(), anchor.c_str()) != 1) {
    return std::unexpected("cannot load the trust anchor");
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, p7->d.sign->cert) != 1) {
    return std::unexpected("cannot set up the chain check");
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    return std::unexpected(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  return {};
}

// The last line of the report that says what went wrong, for the log.
std::string failureLine(const RunResult& run) {
  std::string last;
  std::stringstream in(run.output);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line == "Failed") continue;
    if (line.find("fail") != std::string::npos || line.find("error") != std::string::npos ||
        line.find("Error") != std::string::npos || line.find("No signature") != std::string::npos ||
        line.find("Unable") != std::string::npos) {
      last = line;
    }
  }
  return last.empty() ? run.FailureText() : last;
}

SignatureResult fail(std::string reason) {
  return {false, std::move(reason)};
}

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
  if (!fs::is_regular_file(file, ec)) return fail("file not found: " + file.string());
  if (!LookPath("osslsigncode")) {
    return fail("signature verification is not available (osslsigncode not found)");
  }
  // -ignore-cdp: revocation lists are not fetched, so the check never reaches the network.
  auto run = Run("osslsigncode", {"verify", "-CAfile", policy.trustAnchor.string(), "-ignore-cdp",
                                  "-in", file.string()});
  if (!run.Succeeded() || run.output.find("Signature verification: ok") == std::string::npos) {
    return fail("signature does not verify: " + failureLine(run));
  }

  auto folder = PrivateFolder::Make();
  if (!folder) return fail("cannot make a temporary folder: " + folder.error().message());
  const fs::path extracted = folder->Path() / "signature.der";
  auto extract =
      Run("osslsigncode", {"extract-signature", "-in", file.string(), "-out", extracted.string()});
  if (!extract.Succeeded()) return fail("cannot extract the signature: " + failureLine(extract));
  auto der = ReadFile(extracted, kSignatureLimit);
  if (!der) return fail("cannot read the extracted signature: " + der.error().message());
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &bytes, static_cast<long>(der->size())));
  if (!p7) return fail("the extracted signature does not parse");

  auto cert = signingCertificate(p7.get());
  if (!cert) return fail("no signing certificate: " + cert.error());
  if (auto chain = chainsToAnchor(*cert, p7.get(), policy.trustAnchor); !chain) {
    return fail("signing certificate does not chain to the trust anchor: " + chain.error());
  }
  unsigned char* name = nullptr;
  const int length = i2d_X509_NAME(X509_get_subject_name(*cert), &name);
  if (length < 0) return fail("the signing certificate's subject cannot be encoded");
  const std::vector<unsigned char> subject(name, name + length);
  OPENSSL_free(name);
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
