#pragma once
// Deployment settings: what a build is deployed with rather than built with (the provider's
// addresses and keys, the self-test and reachability address lists, the trust anchors, the
// expected signer of update installers). They are read once at start-up from
// "deployment.json" beside the executable; a missing or malformed file leaves every value
// empty, so the features that need them fail cleanly instead of reaching a wrong peer.
//
// The application root loads them once and hands them to the modules that need them.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::settings {

// Name of the file beside the executable.
inline constexpr const char* kFileName = "deployment.json";

struct Deployment {
  // The provider's API addresses ("host" or "host:port"), in rotation order.
  std::vector<std::string> apiAddresses;
  // The further provider address.
  std::string providerAddress;
  // The client key sent to the provider's API.
  std::string clientKey;
  // Cipher key and initialisation vector of the request parameters, as hexadecimal text.
  std::string cipherKeyHex;
  std::string cipherIvHex;
  // Addresses ("host:port") that the start-up self-test connects to, in order.
  std::vector<std::string> selfTestAddresses;
  // The public resolver ("host" or "host:port") that the internet reachability check tries
  // last, after the provider's addresses.
  std::string resolverAddress;
  // PEM file of the trust anchor of the provider's TLS certificate.
  std::filesystem::path providerTrustAnchor;
  // PEM file of the trust anchor that update installers' signatures must chain to.
  std::filesystem::path updateTrustAnchor;
  // Subject component(s) the update installers' signer must carry, e.g. "CN=VPN Ombrix Ltd".
  std::string updateSigner;
};

// Parses the file's text. Relative trust anchor paths are resolved against baseDir (the
// folder of the file). Members that are absent stay empty; a member of the wrong type, a
// value that is not a JSON object, or text that is not JSON is an error whose message is a
// readable reason.
[[nodiscard]] errortypes::Result<Deployment> Parse(const std::string& text,
                                                   const std::filesystem::path& baseDir);

// Reads and parses the file at path. On failure logs one line ("settings: ...") with the
// reason and returns empty settings.
Deployment Load(const std::filesystem::path& path);

// The file beside the running executable.
std::filesystem::path DefaultPath();

}  // namespace vpnombrix::settings
