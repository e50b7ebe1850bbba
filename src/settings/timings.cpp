/*
 * Builds the timing values for a development run by starting from the defaults in Timings and
 * overwriting a field only when its environment variable holds a usable value. An unset or refused
 * variable leaves the default standing, without an error, and its name is not added to changed.
 * The run mode is not checked here, so that decision belongs to the caller.
 */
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
  // The number must fill the whole text: "1500" gives 1500 ms, while "1500ms" stops at the "m" and
  // is refused, as are empty text, "0", "-5" and a value too large for long.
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
  // Shortened durations and limits, and loopback addresses for Tor's SOCKS port and proxies.
  auto shortened = [&](const char* variable, std::chrono::milliseconds& value) {
    if (auto ms = millisecondsFrom(variable)) {
      value = *ms;
      if (changed) changed->push_back(variable);
    }
  };
  shortened("VPNOMBRIX_TEST_TOR_START_MS", timings.torStart);
  shortened("VPNOMBRIX_TEST_TOR_PAGE_MS", timings.torPage);
  shortened("VPNOMBRIX_TEST_TOR_REQUEST_MS", timings.torProxyRequest);
  shortened("VPNOMBRIX_TEST_TOR_IDLE_MS", timings.torProxyIdle);
  // Borrows the millisecond parser for a byte count: "1024" becomes a limit of 1024 bytes. The
  // parser returns only positive numbers, so the unsigned cast cannot wrap.
  if (auto bytes = millisecondsFrom("VPNOMBRIX_TEST_TOR_BODY_LIMIT")) {
    timings.torProxyBodyLimit = static_cast<std::uint64_t>(bytes->count());
    if (changed) changed->push_back("VPNOMBRIX_TEST_TOR_BODY_LIMIT");
  }
  shortened("VPNOMBRIX_TEST_EVENTS_PONG_MS", timings.eventsPongWait);
  shortened("VPNOMBRIX_TEST_EVENTS_PING_MS", timings.eventsPingPeriod);
  shortened("VPNOMBRIX_TEST_EVENTS_WRITE_MS", timings.eventsWriteWait);
  shortened("VPNOMBRIX_TEST_WATCH_PERIOD_MS", timings.profileWatchPeriod);
  auto torAddress = [&](const char* variable, std::string& value) {
    auto text = platform::GetEnv(variable);
    // The prefix is 10 characters long, so at least one more must follow the colon.
    if (!text || !text->starts_with("127.0.0.1:") || text->size() <= 10) return;
    value = *text;
    if (changed) changed->push_back(variable);
  };
  torAddress("VPNOMBRIX_TEST_TOR_SOCKS", timings.torSocksAddress);
  torAddress("VPNOMBRIX_TEST_TOR_HTTP_PROXY", timings.torHttpProxyAddress);
  torAddress("VPNOMBRIX_TEST_TOR_HTTPS_PROXY", timings.torHttpsProxyAddress);
  return timings;
}

}  // namespace vpnombrix::settings
