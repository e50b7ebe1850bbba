#pragma once
// The helper's commands. Each opens its own log file in the temporary directory and makes it
// current while it runs. Commands that can end the program return its exit status
// (kExitOk when the command completed, whatever its tool runs reported).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "installer/log.hpp"

namespace vpnombrix::installer {

// Time the service control manager gets to finish stopping the services before they are
// deleted.
inline constexpr std::chrono::seconds kServiceStopWait{5};

// What the program was started with.
struct Invocation {
  // The program's own invocation path; the install root is its folder.
  std::string program;
  // The word after "tuntap", when there is one.
  std::optional<std::string> action;
  // The pause between stopping the services and deleting them: kServiceStopWait whenever the
  // command comes from a command line; only tests of the commands shorten it.
  std::chrono::milliseconds serviceStopWait = kServiceStopWait;
};

// A command word and what it runs with.
struct CommandLine {
  std::string word;
  Invocation invocation;
};

// The command line that args (args[0] the program) name; nothing without a command word.
std::optional<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

int PostInstall(const Invocation& invocation, Logger& log);
int ServiceUpdate(const Invocation& invocation, Logger& log);
int PreUninstall(const Invocation& invocation, Logger& log);
int TunTap(const Invocation& invocation, Logger& log);
// Deletes the client's folders in the file-virtualisation store. Does nothing at all when its
// log file cannot be opened.
void PurgeVirtualSpace(Logger& log);

// Runs the command that the word names and returns the exit status. A word that is not a
// command does nothing.
int RunCommand(const CommandLine& command);

// Runs the command named by args[1] (args[0] is the program) and returns the exit status.
// Without a command word, or with a word that is not a command, nothing is done.
int Dispatch(const std::vector<std::string>& args);

}  // namespace vpnombrix::installer
