#pragma once
// Where the client finds what the service leaves for it, worked out with the service's own code:
// the data locations of the mode (utils::Locations: the machine folder, or ../dev beside the
// program with --dev), the control API's port as the service's server takes it, the
// deployment settings beside the program, and the durations of the mode (a development run's
// test settings, such as where Tor's SOCKS port is, are the service's too).

#include <filesystem>
#include <string>

#include "ctl/args.hpp"
#include "ctl/failure.hpp"
#include "settings/settings.hpp"
#include "settings/timings.hpp"

namespace vpnombrix::ctl {

// The control API's port: --port, else the port that the service listens on.
unsigned short ServicePort(const Invocation& inv);

// Where the access key is read from: --key-file, else the service's "auth" file of the mode.
Outcome<std::filesystem::path> AccessKeyPath(const Invocation& inv);

// The access key, trimmed. Fails with kUnreachable: without the key the service cannot be used.
Outcome<std::string> ReadAccessKey(const Invocation& inv);

// The service's current log file of the mode, and the previous one (before the last rotation).
Outcome<std::filesystem::path> LogPath(const Invocation& inv);
Outcome<std::filesystem::path> PreviousLogPath(const Invocation& inv);

// The deployment settings file as the service finds it: beside the program (the client is
// installed beside the service).
std::filesystem::path DeploymentPath();

// The durations and local addresses of the mode, as the service takes them.
settings::Timings TimingsOf(const Invocation& inv);

}  // namespace vpnombrix::ctl
