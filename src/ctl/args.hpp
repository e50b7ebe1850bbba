#pragma once
// The command line of vpnombrixctl, read into one value by a pure function: no file is opened
// and nothing is printed here, so that every way of calling the client can be checked in a
// table. Options may stand before or after the command word; "--name value" and
// "--name=value" are the same; "--" ends the options.

#include <optional>
#include <string>
#include <vector>

namespace vpnombrix::ctl {

enum class Command { Status, Connect, Disconnect, Killswitch, Servers, Tor, Events, Log, Report };

// What a connection request is made of: a profile file (the request's JSON fields) and fields
// given one by one, which take precedence over the file's.
struct ConnectOptions {
  std::string profileFile;
  std::optional<std::string> id;
  std::optional<std::string> tcpConfigFile;
  std::optional<std::string> udpConfigFile;
  std::optional<std::string> username;
  // "-" reads the password from standard input.
  std::optional<std::string> passwordFile;
  std::optional<std::string> protocol;
  std::optional<std::string> dns;
  std::optional<std::string> server;
  bool reconnect = false;
  bool startTimeout = false;
  bool hideVpnUsage = false;
  bool killSwitch = false;
  bool blockIpv6Leak = false;
};

struct Invocation {
  Command command = Command::Status;
  // Options of every command.
  bool json = false;
  bool dev = false;
  std::string keyFile;
  std::optional<unsigned short> port;
  // The time limit of one request, in seconds; each command has its own default.
  std::optional<unsigned> timeoutSeconds;

  // killswitch: "on", "off", "end" or "status"; tor: "start", "stop" or "status".
  std::string action;
  // connect
  ConnectOptions connect;
  // disconnect: the profile to stop; empty stops every profile.
  std::string profileId;
  // servers: the account code, and a saved list to measure again instead of fetching one.
  std::string code;
  std::string pingFile;
  // log and report: how many of the last log lines (each command has its default); log: whether
  // to follow the file.
  std::optional<unsigned> lines;
  bool follow = false;
};

struct ParseResult {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Invocation invocation;
  // Help: the text to print. Error: what was wrong, in one line.
  std::string text;
  // The command word that the help or the error is about (empty: the program as a whole).
  std::string commandWord;
};

// Reads the arguments after the program name.
ParseResult ParseArgs(const std::vector<std::string>& args);

// The help text of the whole program, or of one command word.
std::string Usage(const std::string& commandWord = {});

}  // namespace vpnombrix::ctl
