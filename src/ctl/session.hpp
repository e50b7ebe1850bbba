#pragma once
// One run of the client: the parsed command line, the two output streams, and the request
// helper that every command goes through. The control API's client is made at the first
// request (reading the access key then), so that the commands that need no service (log)
// never touch the key.

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "ctl/api_client.hpp"
#include "ctl/args.hpp"
#include "ctl/failure.hpp"

namespace vpnombrix::ctl {

using Verb = boost::beast::http::verb;

class Session {
 public:
  Session(const Invocation& inv, std::ostream& out, std::ostream& err)
      : inv_(inv), out_(out), err_(err) {}

  const Invocation& Inv() const { return inv_; }
  bool Json() const { return inv_.json; }
  std::ostream& Out() { return out_; }
  std::ostream& Err() { return err_; }

  // The control API's client. Without an access key it fails with kUnreachable, saying that
  // the service is not running when nothing answers on its port either.
  Outcome<const ApiClient*> Client();

  // One request. An answer 401 fails (the key was refused); any other answer is returned as it
  // came.
  Outcome<Answer> Call(Verb method, const std::string& target, const std::string& body = {},
                       const std::string& contentType = {});
  // One request that must be answered 200; another status fails with the service's reason.
  Outcome<Answer> CallOk(Verb method, const std::string& target, const std::string& body = {},
                         const std::string& contentType = {});

 private:
  const Invocation& inv_;
  std::ostream& out_;
  std::ostream& err_;
  std::optional<ApiClient> client_;
};

// The time limit of one request of a command, unless --timeout gives another.
std::chrono::seconds DefaultTimeout(Command command);

// An answer's body as JSON; a body that is not JSON (a text, nothing) as a JSON text.
nlohmann::json JsonOf(const Answer& answer);

// Why the service refused or failed a request, in a few words: the "error" of its JSON answer,
// else its status with a short excerpt of the body.
std::string ReasonOf(const Answer& answer);

// A text as a URL query value (percent-encoded).
std::string QueryValue(std::string_view text);

// A Unix time (seconds) as local "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(long long unixSeconds);

// Runs the command and returns the exit status; a failure is one line on err (and, with
// --json, the service's answer on out).
int Run(const Invocation& inv, std::ostream& out, std::ostream& err);

// The commands, each over the session's request helper.
Outcome<> StatusCommand(Session& s);
Outcome<> ConnectCommand(Session& s);
Outcome<> DisconnectCommand(Session& s);
Outcome<> KillswitchCommand(Session& s);
Outcome<> ServersCommand(Session& s);
Outcome<> TorCommand(Session& s);
Outcome<> EventsCommand(Session& s);
Outcome<> LogCommand(Session& s);
Outcome<> ReportCommand(Session& s);

// Whether standard error is a terminal, where a progress line may be redrawn in place.
bool StderrIsTerminal();

}  // namespace vpnombrix::ctl
