#pragma once
// One HTTPS exchange with the provider: a fresh libcurl handle per attempt (no connection is
// kept or reused), no proxy whatever the environment names, redirects followed (at most 10,
// http and https only, and never from https down to http), one time limit over the whole
// exchange, and the server certificate verified against the deployment's trust anchor (plus
// the machine's trusted roots when the request asks for them), its host name or IP address
// matched against the certificate.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::provider {

struct HttpRequest {
  std::string url;
  std::chrono::milliseconds timeout{0};
  std::filesystem::path trustAnchor;
  // Also trust the machine's trusted roots. For links the provider hands out (the archive),
  // which may name a host with a public certificate; the API addresses never.
  bool systemRoots = false;
  // Host names answered without asking the resolver, as libcurl's "name:port:address" entries
  // (tests pin names to loopback with it).
  std::vector<std::string> pinnedHosts{};
};

// What one attempt brought. answered: a status line arrived. bodyError: the body could not be
// read whole (its reason); then body holds what arrived and callers drop it.
struct HttpAnswer {
  bool answered = false;
  long status = 0;
  std::string body;
  errortypes::ErrorPtr error;  // no answer, or the body could not be read
};

// Runs one attempt. Never throws for network failures; those are in the answer.
using Transport = std::function<HttpAnswer(const HttpRequest&)>;

// The largest body an attempt keeps; a longer one is a body that could not be read, so that no
// answer can make the service hold more than this.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

// The libcurl transport.
HttpAnswer CurlFetch(const HttpRequest& request);

}  // namespace vpnombrix::provider
