#include "settings/timings.hpp"

#include <charconv>
#include <optional>

#include "platform/system.hpp"

namespace vpnombrix::settings {
namespace {

// A positive whole number of milliseconds from the environment, or nothing.
std::optional<std::chrono::milliseconds> millisecondsFrom(const char* variable) {
  auto text = platform::GetEnv(variable);
  if (!text) return std::nullopt;
  long ms = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc() || end != text->data() + text->size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

Timings Timings::FromDevelopmentEnvironment(std::vector<std::string>* changed) {
  Timings timings;
  if (auto http = millisecondsFrom(kTestHttpTimeoutVariable)) {
    timings.httpRead = timings.httpWrite = *http;
    if (changed) changed->push_back(kTestHttpTimeoutVariable);
  }
  return timings;
}

}  // namespace vpnombrix::settings
