#pragma once
// The helper's commands. Each opens its own log file in the temporary directory and makes it
// current while it runs. Commands that can end the program return its exit status
// (kExitOk when the command completed, whatever its tool runs reported).

#include <optional>
#include <string>
#include <vector>

#include "pivex/log.hpp"

namespace vpnombrix::pivex {

// What the program was started with.
struct Invocation {
  // The program's own invocation path; the install root is its folder.
  std::string program;
  // The word after "tuntap", when there is one.
  std::optional<std::string> action;
};

int PostInstall(const Invocation& invocation, Logger& log);
int ServiceUpdate(const Invocation& invocation, Logger& log);
int PreUninstall(const Invocation& invocation, Logger& log);
int TunTap(const Invocation& invocation, Logger& log);
// Deletes the client's folders in the file-virtualisation store. Does nothing at all when its
// log file cannot be opened.
void PurgeVirtualSpace(Logger& log);

// Runs the command named by args[1] (args[0] is the program) and returns the exit status.
// Without a command word, or with a word that is not a command, nothing is done.
int Dispatch(const std::vector<std::string>& args);

}  // namespace vpnombrix::pivex
