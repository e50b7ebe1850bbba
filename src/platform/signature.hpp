#pragma once
// Code-signature (Authenticode) verification of an executable.

#include <filesystem>
#include <string>

namespace vpnombrix::platform {

struct SignaturePolicy {
  // PEM file of the trust anchor(s) the signing chain must end in.
  std::filesystem::path trustAnchor;
  // Expected signer: attributes of the signing certificate's subject, written as in a
  // distinguished name ("CN=VPN Ombrix Ltd" or "CN=VPN Ombrix Ltd, O=VPN Ombrix"), with
  // backslash escapes for special characters inside a value ("CN=Ombrix\, Ltd", or "\2C" by
  // hexadecimal). Every attribute type named must be in the subject, and the subject's
  // entries of that type must be exactly the values named, compared as values (an extra entry
  // of a named type fails). Empty, or text that does not parse, means the check fails.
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
