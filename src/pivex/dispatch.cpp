/*
 * Maps the installer's command word to its steps, sharing one Logger between them. The
 * virtual-store purge runs before post_install and service_update, but after pre_uninstall.
 */
#include "pivex/commands.hpp"
#include "pivex/environment.hpp"

namespace vpnombrix::pivex {

int Dispatch(const std::vector<std::string>& args) {
  if (args.size() < 2) return kExitOk;
  Invocation invocation{args[0], args.size() > 2 ? std::optional(args[2]) : std::nullopt};
  Logger log;
  const std::string& word = args[1];
  if (word == "post_install") {
    PurgeVirtualSpace(log);
    return PostInstall(invocation, log);
  }
  if (word == "pre_uninstall") {
    // A failed pre-uninstall returns its status at once and skips the purge.
    if (int status = PreUninstall(invocation, log); status != kExitOk) return status;
    PurgeVirtualSpace(log);
    return kExitOk;
  }
  if (word == "service_update") {
    PurgeVirtualSpace(log);
    return ServiceUpdate(invocation, log);
  }
  if (word == "tuntap") return TunTap(invocation, log);
  return kExitOk;
}

}  // namespace vpnombrix::pivex
