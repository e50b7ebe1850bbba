#pragma once
// Test code signing: a small PE executable made in memory, a test root with two signers under
// it, and an unrelated root with its own signer, all made with openssl and osslsigncode in a
// temporary folder.

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace vpnombrix::testing {

class TestSigning {
 public:
  // The expected signer's subject component.
  static constexpr const char* kSigner = "CN=VPN Ombrix Test Signer";

  TestSigning();

  // The trust anchor (PEM) of the test root.
  std::filesystem::path TrustAnchor() const { return dir_ / "root.pem"; }

  enum class Signer { Expected, SameRootOtherName, OtherRoot };
  // Writes an unsigned PE to path.
  static void WritePe(const std::filesystem::path& path);
  // Writes a PE signed by signer to path.
  void WriteSignedPe(const std::filesystem::path& path, Signer signer) const;

 private:
  TempDir tmp_;
  std::filesystem::path dir_;
};

}  // namespace vpnombrix::testing
