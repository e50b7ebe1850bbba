// Authenticode verification on POSIX through osslsigncode.
// (Filled in with the update endpoint; until then every check fails clearly.)
#include "platform/signature.hpp"

namespace vpnombrix::platform {

SignatureResult VerifySignature(const std::filesystem::path& file, const SignaturePolicy& policy) {
  (void)file;
  (void)policy;
  return {false, "signature verification is not available"};
}

}  // namespace vpnombrix::platform
