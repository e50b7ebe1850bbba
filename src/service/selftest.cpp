// The start-up self-test: only log lines, one per check.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "logger/logger.hpp"
#include "platform/system.hpp"
#include "service/svc.hpp"
#include "settings/settings.hpp"

namespace vpnombrix::service {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(3);

// Splits "host:port" or "[v6]:port".
bool splitAddress(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !host.empty();
}

// Opens and closes a TCP connection within the timeout; the empty text on success, else why
// it failed.
std::string tryConnect(const std::string& address) {
  std::string host, port;
  if (!splitAddress(address, host, port)) return "missing port in address";
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::socket socket(ioc);
  boost::system::error_code result = net::error::timed_out;
  resolver.async_resolve(
      host, port, [&](boost::system::error_code ec, tcp::resolver::results_type endpoints) {
        if (ec) {
          result = ec;
          return;
        }
        net::async_connect(
            socket, endpoints,
            [&](boost::system::error_code cec, const tcp::endpoint&) { result = cec; });
      });
  ioc.run_for(kConnectTimeout);
  if (result == net::error::timed_out) return "i/o timeout";
  if (result) return result.message();
  boost::system::error_code ignored;
  socket.close(ignored);
  return {};
}

}  // namespace

void testThings() {
  logger::Info("Test: tools");
  std::filesystem::path tzutil =
      std::filesystem::path(platform::GetEnvOr("windir")) / "system32" / "tzutil.exe";
  std::error_code ec;
  if (!std::filesystem::exists(tzutil, ec)) {
    std::string why = ec ? ec.message() : "no such file or directory";
    logger::Info(fmt::format("Test: tools tzutil - failed - (stat {}: {})", tzutil.string(), why));
  } else {
    logger::Info("Test: tools tzutil - passed");
  }

  logger::Info("Test: firewall");
  auto deployment = settings::Get();
  for (const auto& address : deployment->selfTestAddresses) {
    std::string failure = tryConnect(address);
    if (!failure.empty()) {
      logger::Info(fmt::format("Test: firewall for IP: {} - failed ({})", address, failure));
    } else {
      logger::Info(fmt::format("Test: firewall for IP: {} - passed", address));
    }
  }
}

}  // namespace vpnombrix::service
