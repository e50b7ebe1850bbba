#pragma once
// Durations that tests shorten: one value with the production defaults, built once at start-up
// and handed to the modules. Only development mode may change them, from one place
// (FromDevelopmentEnvironment); a release service always runs with the defaults.

#include <chrono>
#include <string>
#include <vector>

namespace vpnombrix::settings {

struct Timings {
  // The control API's read timeout (whole request) and write timeout (end of the headers to
  // the end of the answer).
  std::chrono::milliseconds httpRead{std::chrono::seconds(30)};
  std::chrono::milliseconds httpWrite{std::chrono::seconds(30)};

  // The defaults, with the shortened values that the environment of a development run asks
  // for (VPNOMBRIX_TEST_HTTP_TIMEOUT_MS for both HTTP timeouts). Names what it changed in
  // changed, for the log.
  static Timings FromDevelopmentEnvironment(std::vector<std::string>* changed = nullptr);
};

// The variable that shortens the HTTP timeouts of a development run, in milliseconds.
inline constexpr const char* kTestHttpTimeoutVariable = "VPNOMBRIX_TEST_HTTP_TIMEOUT_MS";

}  // namespace vpnombrix::settings
