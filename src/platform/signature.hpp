#pragma once
// Code-signature (Authenticode) verification of an executable.

#include <filesystem>
#include <string>

namespace vpnombrix::platform {

struct SignaturePolicy {
  // PEM file of the trust anchor(s) the signing chain must end in.
  std::filesystem::path trustAnchor;
  // Expected signer: the subject of the signing certificate must contain this text
  // (for example "CN=VPN Ombrix Ltd"). Empty means the check fails.
  std::string expectedSigner;
};

struct SignatureResult {
  bool valid = false;
  // Why the check failed, for the log.
  std::string reason;
};

// Verifies that file carries a valid signature chaining to the trust anchor whose signer is
// the expected one. Never throws.
SignatureResult VerifySignature(const std::filesystem::path& file, const SignaturePolicy& policy);

}  // namespace vpnombrix::platform
