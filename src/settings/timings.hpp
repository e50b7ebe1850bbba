#pragma once
// Durations that tests shorten: one value with the production defaults, built once at start-up
// and handed to the modules. Only development mode may change them, from one place
// (FromDevelopmentEnvironment); a release service always runs with the defaults.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vpnombrix::settings {

struct Timings {
  // The control API's read timeout (whole request) and write timeout (end of the headers to
  // the end of the answer).
  std::chrono::milliseconds httpRead{std::chrono::seconds(30)};
  std::chrono::milliseconds httpWrite{std::chrono::seconds(30)};

  // The provider API client: the length of one second of its operations' time limits (whole
  // seconds, such as 5 s or 30 s, scaled by tests), and the reachability probes' time limit.
  std::chrono::milliseconds providerSecond{std::chrono::seconds(1)};
  std::chrono::milliseconds reachabilityProbe{std::chrono::seconds(3)};

  // Tor (tor module): the start timeout; the whole fetch of a "/tor/page" page; the local
  // proxies' limits (a whole client request, an idle upstream connection or client write, the
  // largest answer body); and where Tor's SOCKS port and the proxies' listeners are, which only
  // tests of development runs move (each must be "127.0.0.1:<port>"). Variables:
  // VPNOMBRIX_TEST_TOR_START_MS, _PAGE_MS, _REQUEST_MS, _IDLE_MS, _BODY_LIMIT (bytes), _SOCKS,
  // _HTTP_PROXY, _HTTPS_PROXY (all VPNOMBRIX_TEST_TOR_...).
  std::chrono::milliseconds torStart{std::chrono::seconds(120)};
  std::chrono::milliseconds torPage{std::chrono::seconds(60)};
  std::chrono::milliseconds torProxyRequest{std::chrono::seconds(30)};
  std::chrono::milliseconds torProxyIdle{std::chrono::seconds(60)};
  std::uint64_t torProxyBodyLimit = std::uint64_t{64} << 20;
  std::string torSocksAddress = "127.0.0.1:9050";
  std::string torHttpProxyAddress = "127.0.0.1:14243";
  std::string torHttpsProxyAddress = "127.0.0.1:14244";

  // The event stream ("/events"): the read deadline that every pong extends, the ping period,
  // and the deadline of every write. Variables: VPNOMBRIX_TEST_EVENTS_PONG_MS, _PING_MS,
  // _WRITE_MS (all VPNOMBRIX_TEST_EVENTS_...).
  std::chrono::milliseconds eventsPongWait{std::chrono::seconds(40)};
  std::chrono::milliseconds eventsPingPeriod{std::chrono::seconds(30)};
  std::chrono::milliseconds eventsWriteWait{std::chrono::seconds(10)};

  // The profile watcher's polling period (VPNOMBRIX_TEST_WATCH_PERIOD_MS).
  std::chrono::milliseconds profileWatchPeriod{std::chrono::milliseconds(300)};

  // The defaults, with the shortened values that the environment of a development run asks
  // for (VPNOMBRIX_TEST_HTTP_TIMEOUT_MS for both HTTP timeouts). Names what it changed in
  // changed, for the log.
  static Timings FromDevelopmentEnvironment(std::vector<std::string>* changed = nullptr);
};

// The variable that shortens the HTTP timeouts of a development run, in milliseconds.
inline constexpr const char* kTestHttpTimeoutVariable = "VPNOMBRIX_TEST_HTTP_TIMEOUT_MS";

}  // namespace vpnombrix::settings
