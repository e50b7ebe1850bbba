#pragma once
// Test code signing: a small PE executable made in memory, signed with osslsigncode by one of the
// test certificates that the build made once (make_test_certs.sh): a test root with the expected
// signer and names that only look like it under it, and an unrelated root with a signer of the
// expected name.

#include <filesystem>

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
