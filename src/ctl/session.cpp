/*
 * Carries one command from its parsed arguments to an exit status. Run builds a Session, hands it
 * to the function of the chosen command and prints the failure that comes back, if there is one. A
 * request passes from CallOk to Call to Client, and each step turns its own kind of trouble (a
 * wrong status, a refused key, no key at all) into an error that travels back up unchanged. The
 * client and its key are made at the first request and then kept for the session. The remaining
 * functions turn answers, times and query texts into the form the commands need.
 */
#include "ctl/session.hpp"

#include <cctype>
#include <chrono>
#include <ctime>

#include "ctl/locate.hpp"
#include "platform/time.hpp"

namespace vpnombrix::ctl {
namespace {

// How much of a body that is not the JSON answer a failure line shows.
constexpr std::size_t kReasonExcerpt = 200;
// How long the check whether anything listens may take, when the key is missing.
constexpr auto kListenCheck = std::chrono::milliseconds(1000);

// The switch has no default label, so compilers that check enum switches can point out a command
// that was added without a word here.
std::string_view commandWord(Command command) {
  switch (command) {
    case Command::Status:
      return "status";
    case Command::Connect:
      return "connect";
    case Command::Disconnect:
      return "disconnect";
    case Command::Killswitch:
      return "killswitch";
    case Command::Servers:
      return "servers";
    case Command::Tor:
      return "tor";
    case Command::Events:
      return "events";
    case Command::Log:
      return "log";
    case Command::Report:
      return "report";
  }
  return "";
}

}  // namespace

std::chrono::seconds DefaultTimeout(Command command) {
  using std::chrono::seconds;
  switch (command) {
    // The answer comes once OpenVPN runs, after the server has answered a probe.
    case Command::Connect:
      return seconds(120);
    // The kill switch asks the provider for its servers before it changes the firewall.
    case Command::Killswitch:
      return seconds(90);
    // Fetching the list may try every API address (30 s each) and download the archive; the
    // measurement takes a few seconds more.
    case Command::Servers:
      return seconds(600);
    default:
      return seconds(30);
  }
}

Outcome<const ApiClient*> Session::Client() {
  // The pointer refers to the client inside this session, so it must not outlive the session.
  // Later calls return the same client without reading the key again.
  if (client_) return &*client_;
  const unsigned short port = ServicePort(inv_);
  auto key = ReadAccessKey(inv_);
  if (!key) {
    // The port is probed only after the key could not be read, to choose the more useful message:
    // if nothing answers, the service is down; if something does, the key's own error is passed
    // on.
    if (!Answers("127.0.0.1:" + std::to_string(port), kListenCheck)) {
      return Fail(kUnreachable, "the service is not running (nothing answers on 127.0.0.1:" +
                                    std::to_string(port) + ")");
    }
    return std::unexpected(key.error());
  }
  // The limit is given to the client once, when it is made, so a command that sends several
  // requests has the same limit for each of them, not one limit for their sum.
  const auto timeout = inv_.timeoutSeconds ? std::chrono::seconds(*inv_.timeoutSeconds)
                                           : DefaultTimeout(inv_.command);
  client_.emplace(port, std::move(*key), timeout);
  return &*client_;
}

Outcome<Answer> Session::Call(Verb method, const std::string& target, const std::string& body,
                              const std::string& contentType) {
  auto client = Client();
  if (!client) return std::unexpected(client.error());
  auto answer = (*client)->Send(method, target, body, contentType);
  if (!answer) return answer;
  // Tested here and not in CallOk, so that commands that judge the status themselves also get the
  // hint about the key. The body goes along for Run to print with --json.
  if (answer->status == 401) {
    return Fail(kServiceFailed,
                "the service refused the access key (a key of another installation? --key-file, "
                "--dev)",
                answer->body);
  }
  return answer;
}

Outcome<Answer> Session::CallOk(Verb method, const std::string& target, const std::string& body,
                                const std::string& contentType) {
  auto answer = Call(method, target, body, contentType);
  if (!answer) return answer;
  // Other success codes, such as 204, fail too. A 404 with the body {"error":"no such profile"}
  // becomes "the service refused: no such profile (HTTP 404)"; from 500 up the text starts with
  // "the service failed: ".
  if (answer->status != 200) {
    return Fail(kServiceFailed,
                (answer->status >= 500 ? "the service failed: " : "the service refused: ") +
                    ReasonOf(*answer),
                answer->body);
  }
  return answer;
}

nlohmann::json JsonOf(const Answer& answer) {
  // The false turns exceptions off: a body that does not parse gives a discarded value, which must
  // be tested for before use.
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded()) return answer.body;
  return parsed;
}

std::string ReasonOf(const Answer& answer) {
  const std::string status = "HTTP " + std::to_string(answer.status);
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    return parsed["error"].get<std::string>() + " (" + status + ")";
  }
  if (answer.body.empty()) return status + " without a reason (the service log may say why)";
  // Cutting first bounds the search for the line end as well. A 502 with "Bad gateway" and more
  // lines below gives "HTTP 502: Bad gateway".
  std::string excerpt = answer.body.substr(0, kReasonExcerpt);
  if (auto line = excerpt.find('\n'); line != std::string::npos) excerpt.resize(line);
  return status + ": " + excerpt;
}

std::string QueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // A plain char may be negative, which isalnum does not accept and which would index kHex out
    // of range. The UTF-8 bytes C3 A9 become "%C3%A9", a blank "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string LocalTimeText(long long unixSeconds) {
  const std::tm tm =
      platform::LocalTime(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)));
  // A date with a four-digit year takes 19 characters and the terminator. If the text did not fit,
  // strftime would return 0 and the result would be empty.
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text, n);
}

int Run(const Invocation& inv, std::ostream& out, std::ostream& err) {
  Session session(inv, out, err);
  Outcome<> done;
  switch (inv.command) {
    case Command::Status:
      done = StatusCommand(session);
      break;
    case Command::Connect:
      done = ConnectCommand(session);
      break;
    case Command::Disconnect:
      done = DisconnectCommand(session);
      break;
    case Command::Killswitch:
      done = KillswitchCommand(session);
      break;
    case Command::Servers:
      done = ServersCommand(session);
      break;
    case Command::Tor:
      done = TorCommand(session);
      break;
    case Command::Events:
      done = EventsCommand(session);
      break;
    case Command::Log:
      done = LogCommand(session);
      break;
    case Command::Report:
      done = ReportCommand(session);
      break;
  }
  // Flushed before the error line is written, so that what the command printed comes first when
  // both streams go to the same place.
  out.flush();
  if (done) return kDone;
  // Output for scripts stays on out and the line for people on err; a failure that carries no
  // answer leaves out as it is.
  if (inv.json && !done.error().answer.empty()) out << done.error().answer << "\n" << std::flush;
  err << "vpnombrixctl: " << commandWord(inv.command) << ": " << done.error().message << "\n"
      << std::flush;
  return done.error().status;
}

}  // namespace vpnombrix::ctl
