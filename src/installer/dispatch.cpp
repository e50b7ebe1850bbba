/*
 * Turns the argument list into one command and runs it, passing its exit status back. A missing or
 * unknown command word does nothing and still gives kExitOk. The one Logger made here serves the
 * purge and the main command alike.
 */
#include "installer/commands.hpp"
#include "installer/environment.hpp"

namespace vpnombrix::installer {

std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  CommandLine command;
  command.word = args[1];
  command.invocation.program = args[0];
  if (args.size() > 2) command.invocation.action = args[2];
  return command;
}

int RunCommand(const CommandLine& command) {
  const Invocation& invocation = command.invocation;
  const std::string& word = command.word;
  Logger log;
  if (word == "post_install") {
    PurgeVirtualSpace(log);
    return PostInstall(invocation, log);
  }
  if (word == "pre_uninstall") {
    // A status other than kExitOk ends the run here, so the purge follows only a completed
    // uninstall.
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

int Dispatch(const std::vector<std::string>& args) {
  auto command = ParseCommandLine(args);
  return command ? RunCommand(*command) : kExitOk;
}

}  // namespace vpnombrix::installer
