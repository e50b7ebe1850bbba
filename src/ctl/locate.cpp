#include "ctl/locate.hpp"

#include "http/server.hpp"
#include "platform/file.hpp"
#include "platform/system.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vpnombrix::ctl {
namespace fs = std::filesystem;
namespace {

// The key file holds 64 letters and digits; anything much larger is not one.
constexpr std::uintmax_t kKeyFileLimit = 4096;

// The data locations of the mode. The service makes its folders: the client never makes the
// machine folder, whose absence means that no service has run on this machine (the paths below
// would make it). A development run's folder beside the program is left to Locations.
Outcome<utils::Locations> locationsOf(const Invocation& inv) {
  try {
    auto locations = utils::Locations::Make(inv.dev);
    std::error_code ec;
    if (!inv.dev && !fs::is_directory(locations.MachineDir(), ec)) {
      return Fail(kUnreachable, "the service's data folder " + locations.MachineDir().string() +
                                    " does not exist (--dev for a development run)");
    }
    return locations;
  } catch (const std::exception& e) {
    return Fail(kUnreachable, std::string("cannot find the service's folders: ") + e.what());
  }
}

}  // namespace

unsigned short ServicePort(const Invocation& inv) {
  if (inv.port) return *inv.port;
  return http::ServerOptions{}.port;
}

Outcome<fs::path> AccessKeyPath(const Invocation& inv) {
  if (!inv.keyFile.empty()) return platform::Utf8Path(inv.keyFile);
  auto locations = locationsOf(inv);
  if (!locations) return std::unexpected(locations.error());
  try {
    return locations->AuthPath();
  } catch (const std::exception& e) {
    return Fail(kUnreachable, std::string("cannot find the access key: ") + e.what());
  }
}

Outcome<std::string> ReadAccessKey(const Invocation& inv) {
  auto path = AccessKeyPath(inv);
  if (!path) return std::unexpected(path.error());
  auto content = platform::ReadFile(*path, kKeyFileLimit);
  if (!content) {
    return Fail(kUnreachable, "cannot read the access key " + path->string() + ": " +
                                  content.error().message() +
                                  (inv.keyFile.empty() && !inv.dev
                                       ? " (--dev for a development run, --key-file to name it)"
                                       : ""));
  }
  std::string key(utils::TrimSpace(*content));
  if (key.empty()) return Fail(kUnreachable, "the access key file " + path->string() + " is empty");
  return key;
}

Outcome<fs::path> LogPath(const Invocation& inv) {
  auto locations = locationsOf(inv);
  if (!locations) return Fail(kServiceFailed, "no service log: " + locations.error().message);
  try {
    return locations->LogPath();
  } catch (const std::exception& e) {
    return Fail(kServiceFailed, std::string("cannot find the service log: ") + e.what());
  }
}

Outcome<fs::path> PreviousLogPath(const Invocation& inv) {
  auto locations = locationsOf(inv);
  if (!locations) return Fail(kServiceFailed, "no service log: " + locations.error().message);
  try {
    return locations->LogPath2();
  } catch (const std::exception& e) {
    return Fail(kServiceFailed, std::string("cannot find the service log: ") + e.what());
  }
}

fs::path DeploymentPath() {
  return settings::DefaultPath();
}

settings::Timings TimingsOf(const Invocation& inv) {
  return inv.dev ? settings::Timings::FromDevelopmentEnvironment() : settings::Timings{};
}

}  // namespace vpnombrix::ctl
