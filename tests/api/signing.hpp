#pragma once
// Test code signing: a small PE executable made in memory, signed with osslsigncode by one of the
// test certificates that the build made once (make_test_certs.sh): a test root with the expected
// signer and names that only look like it under it, and an unrelated root with a signer of the
// expected name.

#include <gtest/gtest.h>

#include <filesystem>

// Ends the current test, skipped, where signed test files cannot be made and accepted: they are
// signed by Debian's osslsigncode, which a Windows program cannot start, and Windows accepts a
// signature only through WinVerifyTrust with a root among the machine's trusted roots, which a
// test cannot set up under Wine. The signer comparison itself runs everywhere (signer_test).
#ifdef _WIN32
#define VPNOMBRIX_SKIP_WITHOUT_TEST_SIGNING()                                                     \
  GTEST_SKIP() << "signed test files need Debian's osslsigncode and a trusted test root: "      \
                  "Windows trusts only its own roots through WinVerifyTrust, which Wine cannot " \
                  "be given"
#else
#define VPNOMBRIX_SKIP_WITHOUT_TEST_SIGNING() static_cast<void>(0)
#endif

namespace vpnombrix::testing {

class TestSigning {
 public:
  // The expected signer's subject component.
  static constexpr const char* kSigner = "CN=VPN Ombrix Test Signer";

  // The trust anchor (PEM) of the test root.
  static std::filesystem::path TrustAnchor();

  enum class Signer {
    // O=VPN Ombrix, CN=VPN Ombrix Test Signer
    Expected,
    // O=VPN Ombrix, CN=VPN Ombrix Test Signer 2
    SameRootOtherName,
    // O=VPN Ombrix, CN=VPN Ombrix Test Signer.
    TrailingDot,
    // O="x/CN=VPN Ombrix Test Signer", CN=Attacker
    SlashInValue,
    // CN="VPN Ombrix Test Signer, O=VPN Ombrix"
    CommaInValue,
    // O=VPN Ombrix, CN=VPN Ombrix Test Signer, CN=Attacker
    ExtraCommonName,
    // CN=VPN Ombrix Test Signer, under the unrelated root
    OtherRoot,
  };
  // Writes an unsigned PE to path.
  static void WritePe(const std::filesystem::path& path);
  // Writes a PE signed by signer to path.
  static void WriteSignedPe(const std::filesystem::path& path, Signer signer);
};

}  // namespace vpnombrix::testing
