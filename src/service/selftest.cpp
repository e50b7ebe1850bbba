// The start-up self-test: only log lines, one per check.
#include "service/selftest.hpp"

#include <filesystem>

#include "logger/logger.hpp"
#include "net/dial.hpp"
#include "platform/system.hpp"

namespace vpnombrix::service {
namespace {

// Applies to each address in turn: five that do not answer can take 15 s, longer than the 10 s
// App::kShutdownWait.
constexpr auto kConnectTimeout = std::chrono::seconds(3);

}  // namespace

void testThings(const settings::Deployment& deployment, const tasks::TaskGroup& tasks) {
  logger::Info("Test: tools");
  std::filesystem::path tzutil =
      platform::Utf8Path(platform::GetEnvOr("windir")) / "system32" / "tzutil.exe";
  std::error_code ec;
  // The error_code overload does not throw. A file that is merely absent leaves ec clear, hence
  // the fixed text in that case.
  if (!std::filesystem::exists(tzutil, ec)) {
    std::string why = ec ? ec.message() : "no such file or directory";
    logger::Info(fmt::format("Test: tools tzutil - failed - (stat {}: {})", tzutil.string(), why));
  } else {
    logger::Info("Test: tools tzutil - passed");
  }

  logger::Info("Test: firewall");
  for (const auto& address : deployment.selfTestAddresses) {
    // Checked between probes only, so a stop requested during a probe takes effect once that probe
    // has returned.
    if (tasks.Stopping()) return;
    if (auto reached = net::ProbeTcp(address, kConnectTimeout); !reached) {
      logger::Info(fmt::format("Test: firewall for IP: {} - failed ({})", address,
                               reached.error()->what()));
    } else {
      logger::Info(fmt::format("Test: firewall for IP: {} - passed", address));
    }
  }
}

}  // namespace vpnombrix::service
