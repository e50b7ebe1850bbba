/*
 * Turns argument strings into an Invocation, or into an error or help text, working from two
 * tables: one of command words and one of option specs. ParseArgs goes over the input twice,
 * because an option may stand before the command word that decides whether it is allowed. The
 * first pass only sorts arguments into a word, positionals and options; once the command is known,
 * the options' setters run, then takePositionals, then checkConnect for connect. That order
 * matters, since the later checks read what the setters stored. Failures travel as texts, where an
 * empty string means success, until ParseArgs wraps them in a ParseResult.
 */
#include "ctl/args.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace vpnombrix::ctl {
namespace {

struct CommandWord {
  std::string_view word;
  Command command;
};

// Read in both directions: commandOf goes from word to enumerator, wordOf back again for messages.
// A Command without a row here could not be typed, and wordOf would give an empty name for it.
// "help" has no row because ParseArgs handles it before looking here.
constexpr CommandWord kCommands[] = {
    {"status", Command::Status},         {"connect", Command::Connect},
    {"disconnect", Command::Disconnect}, {"killswitch", Command::Killswitch},
    {"servers", Command::Servers},       {"tor", Command::Tor},
    {"events", Command::Events},         {"log", Command::Log},
    {"report", Command::Report},
};

// Matches the whole word and its case, so "Status" or "stat" gives nullopt.
std::optional<Command> commandOf(std::string_view word) {
  for (const auto& c : kCommands) {
    if (c.word == word) return c.command;
  }
  return std::nullopt;
}

std::string_view wordOf(Command command) {
  for (const auto& c : kCommands) {
    if (c.command == command) return c.word;
  }
  return {};
}

// One option as written: its name with the dashes ("--port", "-n") and its value, if any.
struct Given {
  std::string name;
  // Stays nullopt when no value was written, which differs from an empty one: "--id=" holds "",
  // while "--json" holds nothing. ParseArgs relies on this difference to refuse "--json=".
  std::optional<std::string> value;
};

// What the parser knows of an option: whether it takes a value, which commands accept it (none
// listed: every command), and how it lands in the invocation. The setter returns an error text,
// empty when the value is good.
struct OptionSpec {
  // Views into string literals of the table, so they need no owner.
  std::vector<std::string_view> names;
  bool takesValue;
  std::vector<Command> commands;
  // For an option without a value the second argument is an empty string, which flag and
  // connectFlag ignore.
  std::function<std::string(Invocation&, const std::string&)> set;
};

// Accepts text only if the number fills it completely and lies in low..high, both included. With 1
// to 65535, "8080" passes; "80x" stops before the end, "70000" exceeds high, and "", " 80" and
// "+80" fail in from_chars, which skips neither blanks nor a plus sign.
template <typename T>
std::optional<T> number(std::string_view text, T low, T high) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Builds a setter from a pointer to member, so that a table row only names the field it switches
// on. The setter has no way to fail and hence returns the empty text.
auto flag(bool Invocation::*member) {
  return [member](Invocation& inv, const std::string&) {
    inv.*member = true;
    return std::string{};
  };
}

auto connectFlag(bool ConnectOptions::*member) {
  return [member](Invocation& inv, const std::string&) {
    inv.connect.*member = true;
    return std::string{};
  };
}

// Stores the value in an optional, so that an option given with an empty value can still be told
// from one that was left out.
auto connectText(std::optional<std::string> ConnectOptions::*member) {
  return [member](Invocation& inv, const std::string& value) {
    inv.connect.*member = value;
    return std::string{};
  };
}

auto text(std::string Invocation::*member) {
  return [member](Invocation& inv, const std::string& value) {
    inv.*member = value;
    return std::string{};
  };
}

// The table is built once, on the first call, and is not changed afterwards. specOf can therefore
// hand out pointers into it that stay valid. A new option needs a row here and, to be documented,
// a line in Usage.
const std::vector<OptionSpec>& optionSpecs() {
  using C = Command;
  static const std::vector<OptionSpec> specs = {
      {{"--json"}, false, {}, flag(&Invocation::json)},
      {{"--dev"}, false, {}, flag(&Invocation::dev)},
      {{"--key-file"}, true, {}, text(&Invocation::keyFile)},
      {{"--port"},
       true,
       {},
       [](Invocation& inv, const std::string& value) -> std::string {
         // Parsed as unsigned and narrowed only after the range check, so the cast to unsigned
         // short cannot lose digits: 65535 still fits, and 65536 is already refused.
         auto port = number<unsigned>(value, 1, 65535);
         if (!port) return "--port takes a port number from 1 to 65535, not \"" + value + "\"";
         inv.port = static_cast<unsigned short>(*port);
         return {};
       }},
      {{"--timeout"},
       true,
       {},
       [](Invocation& inv, const std::string& value) -> std::string {
         auto seconds = number<unsigned>(value, 1, 86400);
         if (!seconds) return "--timeout takes seconds from 1 to 86400, not \"" + value + "\"";
         inv.timeoutSeconds = *seconds;
         return {};
       }},
      {{"--profile"},
       true,
       {C::Connect},
       [](Invocation& inv, const std::string& value) {
         // profileFile is a plain string, so here empty means "not given"; takePositionals and
         // checkConnect both test it that way.
         inv.connect.profileFile = value;
         return std::string{};
       }},
      {{"--id"},
       true,
       {C::Connect, C::Disconnect},
       [](Invocation& inv, const std::string& value) {
         // Two commands share this option and read different fields: the connection request is
         // built from connect.id, while DisconnectCommand reads profileId. connect.id also tells
         // takePositionals that an identifier was already given.
         inv.connect.id = value;
         inv.profileId = value;
         return std::string{};
       }},
      {{"--tcp-config"}, true, {C::Connect}, connectText(&ConnectOptions::tcpConfigFile)},
      {{"--udp-config"}, true, {C::Connect}, connectText(&ConnectOptions::udpConfigFile)},
      {{"--username"}, true, {C::Connect}, connectText(&ConnectOptions::username)},
      {{"--password-file"}, true, {C::Connect}, connectText(&ConnectOptions::passwordFile)},
      {{"--protocol"},
       true,
       {C::Connect},
       [](Invocation& inv, const std::string& value) -> std::string {
         // The comparison is exact, so "TCP" is refused. The accepted word goes unchanged into the
         // request's settings.
         if (value != "tcp" && value != "udp" && value != "auto") {
           return "--protocol takes tcp, udp or auto, not \"" + value + "\"";
         }
         inv.connect.protocol = value;
         return {};
       }},
      {{"--dns"}, true, {C::Connect}, connectText(&ConnectOptions::dns)},
      {{"--server"}, true, {C::Connect}, connectText(&ConnectOptions::server)},
      {{"--reconnect"}, false, {C::Connect}, connectFlag(&ConnectOptions::reconnect)},
      {{"--start-timeout"}, false, {C::Connect}, connectFlag(&ConnectOptions::startTimeout)},
      {{"--hide-vpn-usage"}, false, {C::Connect}, connectFlag(&ConnectOptions::hideVpnUsage)},
      {{"--kill-switch"}, false, {C::Connect}, connectFlag(&ConnectOptions::killSwitch)},
      {{"--block-ipv6-leak"}, false, {C::Connect}, connectFlag(&ConnectOptions::blockIpv6Leak)},
      {{"--code"}, true, {C::Servers}, text(&Invocation::code)},
      {{"--ping"}, true, {C::Servers}, text(&Invocation::pingFile)},
      {{"-n", "--lines"},
       true,
       {C::Log, C::Report},
       [](Invocation& inv, const std::string& value) -> std::string {
         auto lines = number<unsigned>(value, 1, 1000000);
         if (!lines) return "-n takes a count of lines from 1 to 1000000, not \"" + value + "\"";
         inv.lines = *lines;
         return {};
       }},
      {{"-f", "--follow"}, false, {C::Log}, flag(&Invocation::follow)},
  };
  return specs;
}

// Compares whole names and knows no abbreviations: "--foll" and "-n5" find nothing. The result is
// nullptr for an unknown name; otherwise it points into the static table.
const OptionSpec* specOf(std::string_view name) {
  for (const auto& spec : optionSpecs()) {
    if (std::find(spec.names.begin(), spec.names.end(), name) != spec.names.end()) return &spec;
  }
  return nullptr;
}

// Leaves the invocation at its defaults, so a caller must look at the outcome before using it. An
// empty word marks an error that belongs to no particular command.
ParseResult error(std::string text, std::string_view word = {}) {
  ParseResult result;
  result.outcome = ParseResult::Outcome::Error;
  result.text = std::move(text);
  result.commandWord = std::string(word);
  return result;
}

ParseResult help(std::string_view word) {
  ParseResult result;
  result.outcome = ParseResult::Outcome::Help;
  result.text = Usage(std::string(word));
  result.commandWord = std::string(word);
  return result;
}

bool isHelp(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

// The positional arguments of a command, checked and stored.
std::string takePositionals(Invocation& inv, const std::vector<std::string>& words) {
  // Shared by the commands that need exactly one action word. The choices are passed twice, as a
  // list to compare with and as text for the message, and the two have to be kept alike.
  auto action = [&](std::initializer_list<std::string_view> allowed,
                    std::string_view list) -> std::string {
    const std::string name(wordOf(inv.command));
    // Has to come before the other checks, which read words[0] and words[1].
    if (words.empty()) return name + " needs one of " + std::string(list);
    if (words.size() > 1) return name + " takes one action, not \"" + words[1] + "\" as well";
    if (std::find(allowed.begin(), allowed.end(), words[0]) == allowed.end()) {
      return "unknown " + name + " action \"" + words[0] + "\" (one of " + std::string(list) + ")";
    }
    inv.action = words[0];
    return {};
  };
  switch (inv.command) {
    case Command::Killswitch:
      return action({"on", "off", "end", "status"}, "on, off, end, status");
    case Command::Tor:
      return action({"start", "stop", "status"}, "start, stop, status");
    case Command::Connect:
      if (words.size() > 1) return "connect takes one profile file, not \"" + words[1] + "\"";
      if (!words.empty()) {
        // Works only because the options were applied earlier: "connect --profile a.json b.json"
        // arrives here with profileFile already set and is refused instead of one file silently
        // winning.
        if (!inv.connect.profileFile.empty()) {
          return "connect takes the profile file once (--profile or as an argument)";
        }
        inv.connect.profileFile = words[0];
      }
      return {};
    case Command::Disconnect:
      if (words.size() > 1) return "disconnect takes one profile, not \"" + words[1] + "\"";
      if (!words.empty()) {
        if (inv.connect.id) return "disconnect takes the profile once (--id or as an argument)";
        // Fills both fields, as the setter of --id does, so the emptiness check below covers
        // either way of naming the profile.
        inv.connect.id = inv.profileId = words[0];
      }
      // An empty identifier would read as "every profile".
      if (inv.connect.id && inv.connect.id->empty()) return "the profile must not be empty";
      return {};
    // Covers the commands without positional arguments; a new command lands here until it gets a
    // case of its own.
    default:
      if (!words.empty()) {
        return std::string(wordOf(inv.command)) + " takes no argument \"" + words[0] + "\"";
      }
      return {};
  }
}

// Checks only what the command line alone can tell. Once a profile file is named, its contents may
// supply the identifier and the configuration, so profileRequest checks those again after merging.
std::string checkConnect(const ConnectOptions& c) {
  if (c.profileFile.empty() && !c.id) return "connect needs a profile file or --id";
  if (c.profileFile.empty() && !c.tcpConfigFile && !c.udpConfigFile) {
    return "connect needs --tcp-config or --udp-config (or a profile file that holds them)";
  }
  if (c.id && c.id->empty()) return "--id must not be empty";
  return {};
}

}  // namespace

ParseResult ParseArgs(const std::vector<std::string>& args) {
  std::optional<std::string> word;
  std::vector<std::string> positionals;
  std::vector<Given> options;
  bool wantsHelp = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to count as an option and becomes a positional argument, as does
    // everything after "--".
    const bool looksLikeOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    if (!looksLikeOption) {
      if (!word) {
        word = arg;
      } else {
        positionals.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (isHelp(arg)) {
      // Reading goes on after a help option, so an unknown option or a missing value elsewhere on
      // the line is still reported as an error.
      wantsHelp = true;
      continue;
    }
    Given given;
    // Only the first equals sign splits, so "--id=a=b" gives the value "a=b". Short options are
    // not split: "-n=5" is looked up under that whole name and is unknown.
    const auto equals = arg.find('=');
    if (arg.starts_with("--") && equals != std::string::npos) {
      given.name = arg.substr(0, equals);
      given.value = arg.substr(equals + 1);
    } else {
      given.name = arg;
    }
    const OptionSpec* spec = specOf(given.name);
    // The command word is known here only if it stood before the option; otherwise the error
    // concerns the program as a whole.
    if (spec == nullptr) return error("unknown option \"" + given.name + "\"", word.value_or(""));
    if (spec->takesValue && !given.value) {
      if (i + 1 >= args.size()) {
        return error(given.name + " needs a value", word.value_or(""));
      }
      // Takes the next argument whatever it looks like and skips it in the loop. This lets
      // "--password-file -" work, and it makes "--port --json" fail later, when "--json" is no
      // number.
      given.value = args[++i];
    }
    if (!spec->takesValue && given.value) {
      return error(given.name + " takes no value", word.value_or(""));
    }
    options.push_back(std::move(given));
  }

  // False when no word was given, since an empty optional equals no string. Options written beside
  // "help" were only checked for their form and have no further effect.
  if (word == "help") {
    if (positionals.size() > 1) return error("help takes one command word");
    if (positionals.empty()) return help({});
    if (!commandOf(positionals[0])) return error("unknown command \"" + positionals[0] + "\"");
    return help(positionals[0]);
  }
  if (!word) {
    if (wantsHelp) return help({});
    return error("no command given");
  }
  auto command = commandOf(*word);
  // Comes before the help check, so a help option after a mistyped command reports the mistake.
  if (!command) return error("unknown command \"" + *word + "\"");
  // Help wins before any setter runs: "connect --help --port=0" prints the help although 0 is no
  // valid port.
  if (wantsHelp) return help(*word);

  ParseResult result;
  result.commandWord = *word;
  Invocation& inv = result.invocation;
  // Must be set before the loop, which compares it with each option's list of commands, and before
  // takePositionals, which switches on it.
  inv.command = *command;
  for (const Given& given : options) {
    // Cannot be nullptr: the first pass kept only options whose name was found in the same table.
    const OptionSpec* spec = specOf(given.name);
    if (!spec->commands.empty() && std::find(spec->commands.begin(), spec->commands.end(),
                                             inv.command) == spec->commands.end()) {
      return error(*word + " takes no option " + given.name, *word);
    }
    // Setters run in the order typed and overwrite, so of "--port 81 --port 82" the last one, 82,
    // remains.
    if (auto problem = spec->set(inv, given.value.value_or("")); !problem.empty()) {
      return error(problem, *word);
    }
  }
  if (auto problem = takePositionals(inv, positionals); !problem.empty()) {
    return error(problem, *word);
  }
  if (inv.command == Command::Connect) {
    if (auto problem = checkConnect(inv.connect); !problem.empty()) return error(problem, *word);
  }
  // The outcome was never touched and is still Run, its default.
  return result;
}

// Chooses a text by command word and adds the common options below it. The words are compared as
// literals, apart from the command table, so a new command needs a branch here as well.
std::string Usage(const std::string& commandWord) {
  static constexpr std::string_view kCommon =
      "Options of every command:\n"
      "  --json            print what the service answered, as JSON\n"
      "  --dev             the service runs in development mode (data in ../dev beside it)\n"
      "  --key-file PATH   the access key file (default: the service's data folder)\n"
      "  --port N          the control API's port on 127.0.0.1 (default: the service's)\n"
      "  --timeout S       give up on a request after S seconds\n"
      "  -h, --help        this help\n"
      "\n"
      "Exit status: 0 done, 1 the service refused or failed, 2 usage error,\n"
      "3 the service cannot be reached.\n";
  std::string head;
  if (commandWord.empty()) {
    head =
        "Usage: vpnombrixctl [options] <command> [arguments]\n"
        "\n"
        "Drives the local vpnombrix-service through its control API.\n"
        "\n"
        "Commands:\n"
        "  status                      version, connection, profiles, kill switch and Tor\n"
        "  connect [PROFILE.json]      start a VPN connection (connect --help)\n"
        "  disconnect [ID]             stop one profile, or every profile\n"
        "  killswitch on|off|end|status\n"
        "  servers                     the provider's servers with their reachability\n"
        "  tor start|stop|status\n"
        "  events                      follow the service's events until Ctrl+C\n"
        "  log [-n N] [-f]             the last lines of the service log, or follow it\n"
        "  report                      a problem report without keys\n"
        "  help [COMMAND]              the help of a command\n";
  } else if (commandWord == "status") {
    head =
        "Usage: vpnombrixctl status\n"
        "\n"
        "The service's version, the connection state, every running profile, the kill switch\n"
        "as the service reports it and whether Tor's SOCKS port answers.\n";
  } else if (commandWord == "connect") {
    head =
        "Usage: vpnombrixctl connect [PROFILE.json] [fields]\n"
        "\n"
        "Starts a VPN connection. The profile file holds the fields of the service's request\n"
        "(id, data_tcp, data_udp, username, password, reconnect, timeout, settings); the\n"
        "options below set single fields and take precedence over the file.\n"
        "\n"
        "  --profile FILE        the profile file (or give it as the argument)\n"
        "  --id ID               the profile's identifier\n"
        "  --tcp-config FILE     OpenVPN configuration for TCP\n"
        "  --udp-config FILE     OpenVPN configuration for UDP\n"
        "  --username NAME       VPN user name\n"
        "  --password-file FILE  VPN password, the file's first line (\"-\": standard input)\n"
        "  --protocol P          tcp, udp or auto\n"
        "  --dns ADDRESS         a DNS server of your own for the tunnel\n"
        "  --server ADDRESS      the server to use, optionally with \":port\"\n"
        "  --reconnect           restart after inactivity\n"
        "  --start-timeout       give up after 60 s without a connection\n"
        "  --hide-vpn-usage      --kill-switch  --block-ipv6-leak\n"
        "\n"
        "The answer comes once OpenVPN runs; the connection's progress follows as events.\n";
  } else if (commandWord == "disconnect") {
    head =
        "Usage: vpnombrixctl disconnect [ID]\n"
        "\n"
        "Stops the profile ID (as \"status\" lists it), or every profile without ID.\n"
        "\n"
        "  --id ID   the profile to stop\n";
  } else if (commandWord == "killswitch") {
    // These four words have to agree with the list in takePositionals and with the steps in
    // KillswitchCommand.
    head =
        "Usage: vpnombrixctl killswitch on|off|end|status\n"
        "\n"
        "  on       start the kill switch (firewall backup and rules) and block traffic outside\n"
        "           the tunnel; once started, block again\n"
        "  off      let traffic through again; the kill switch stays started\n"
        "  end      end the kill switch and restore the firewall as it was\n"
        "  status   what the service reports about the kill switch\n";
  } else if (commandWord == "servers") {
    head =
        "Usage: vpnombrixctl servers [--code CODE] [--ping FILE]\n"
        "\n"
        "The provider's server list, each location with its reachability from here, fastest\n"
        "first. The service fetches the list and measures every server (this takes a while).\n"
        "\n"
        "  --code CODE   the account code\n"
        "  --ping FILE   measure a saved list again (the output of \"servers --json\")\n";
  } else if (commandWord == "tor") {
    head =
        "Usage: vpnombrixctl tor start|stop|status\n"
        "\n"
        "  start    start Tor; its progress follows as events\n"
        "  stop     stop Tor\n"
        "  status   whether Tor's SOCKS port answers, and the last Tor step in the service log\n";
  } else if (commandWord == "events") {
    head =
        "Usage: vpnombrixctl events\n"
        "\n"
        "Follows the service's event stream, one line per message, until Ctrl+C.\n";
  } else if (commandWord == "log") {
    // The default of 20 repeats kDefaultLogLines of the log command; change both together.
    head =
        "Usage: vpnombrixctl log [-n N] [-f]\n"
        "\n"
        "The last lines of the service log (read from its file; the service need not run).\n"
        "\n"
        "  -n, --lines N   how many lines (default 20)\n"
        "  -f, --follow    go on printing new lines until Ctrl+C\n";
  } else if (commandWord == "report") {
    head =
        "Usage: vpnombrixctl report [-n N]\n"
        "\n"
        "A problem report: versions, the connection state, the deployment settings without\n"
        "keys and the last log lines, with the access key, the provider's keys and the\n"
        "encrypted request values removed.\n"
        "\n"
        "  -n, --lines N   how many log lines (default 200)\n";
  } else {
    // An unknown word gets the general help. The inner call has an empty word and so takes the
    // first branch, and its text already ends with the common options, hence the direct return.
    return Usage();
  }
  return head + "\n" + std::string(kCommon);
}

}  // namespace vpnombrix::ctl
