// The client's command line, as tables: what is refused (the program then ends with status 2),
// what is accepted and how it lands, and which help each way of asking for it gets.
#include "ctl/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vpnombrix::ctl {
namespace {

using Args = std::vector<std::string>;

// The parts of an invocation that differ between the accepted cases, as one line.
std::string summary(const Invocation& inv) {
  // Indexed by the numeric value of Command, so the words must stand in the order of that enum. A
  // command added there needs its word here at the same position, or the lookup names the wrong
  // command or reads past the end.
  static const char* kWords[] = {"status", "connect", "disconnect", "killswitch", "servers",
                                 "tor",    "events",  "log",        "report"};
  std::string out = kWords[static_cast<int>(inv.command)];
  // Parts are appended in the fixed order of the lines below, not in the order they were typed:
  // {"tor", "--json", "start"} becomes "tor start json". Expected strings in the table have to
  // follow this order.
  auto add = [&](const std::string& part) { out += " " + part; };
  if (!inv.action.empty()) add(inv.action);
  if (inv.json) add("json");
  if (inv.dev) add("dev");
  // A plain string has no separate state for "not given", so an empty one is left out of the
  // summary.
  if (!inv.keyFile.empty()) add("key=" + inv.keyFile);
  // Tested for presence and not for a value, so an option that was not given stays visible as
  // such: "status" alone shows neither a port nor a timeout, and a default filled in by the parser
  // would fail that case.
  if (inv.port) add("port=" + std::to_string(*inv.port));
  if (inv.timeoutSeconds) add("timeout=" + std::to_string(*inv.timeoutSeconds));
  const ConnectOptions& c = inv.connect;
  if (!c.profileFile.empty()) add("profile=" + c.profileFile);
  if (c.id) add("id=" + *c.id);
  // TCP comes before UDP whatever the command line did; the long connect case gives --udp-config
  // first and still expects "tcp=t.ovpn udp=u.ovpn".
  if (c.tcpConfigFile) add("tcp=" + *c.tcpConfigFile);
  if (c.udpConfigFile) add("udp=" + *c.udpConfigFile);
  if (c.username) add("user=" + *c.username);
  // Shows the option's value, not what the file holds; a lone dash therefore appears as
  // "password=-".
  if (c.passwordFile) add("password=" + *c.passwordFile);
  if (c.protocol) add("protocol=" + *c.protocol);
  if (c.dns) add("dns=" + *c.dns);
  if (c.server) add("server=" + *c.server);
  if (c.reconnect) add("reconnect");
  if (c.startTimeout) add("start-timeout");
  if (c.hideVpnUsage) add("hide");
  if (c.killSwitch) add("kill-switch");
  if (c.blockIpv6Leak) add("block-ipv6");
  // Disconnect carries its profile in two fields, and both are shown so that a case proves they
  // agree: {"disconnect", "myvpn"} and {"disconnect", "--id", "myvpn"} both give "id=myvpn
  // stop=myvpn". For other commands profileId is not shown, so a value there would go unnoticed.
  if (inv.command == Command::Disconnect && !inv.profileId.empty()) add("stop=" + inv.profileId);
  if (!inv.code.empty()) add("code=" + inv.code);
  if (!inv.pingFile.empty()) add("ping=" + inv.pingFile);
  // "log" without -n must leave this unset; with "-n 5" or "--lines=7" the number appears.
  if (inv.lines) add("lines=" + std::to_string(*inv.lines));
  if (inv.follow) add("follow");
  return out;
}

TEST(CtlArgsTest, AcceptedCommandLines) {
  // Each row pairs the arguments, without the program's name, with the full summary. Global
  // options are tried before and after the command word, and values both as "--port=15000" and as
  // a separate argument.
  const struct {
    Args args;
    std::string expected;
  } cases[] = {
      {{"status"}, "status"},
      {{"--json", "status"}, "status json"},
      {{"status", "--json"}, "status json"},
      {{"--dev", "--port=15000", "--timeout", "5", "status"}, "status dev port=15000 timeout=5"},
      {{"--key-file", "/k/auth", "killswitch", "end"}, "killswitch end key=/k/auth"},
      {{"killswitch", "on"}, "killswitch on"},
      {{"killswitch", "status", "--port", "65535"}, "killswitch status port=65535"},
      {{"tor", "status"}, "tor status"},
      {{"tor", "--json", "start"}, "tor start json"},
      {{"connect", "p.json"}, "connect profile=p.json"},
      {{"connect", "--profile=p.json", "--id", "other"}, "connect profile=p.json id=other"},
      {{"connect",
        "--id",
        "my-vpn",
        "--udp-config",
        "u.ovpn",
        "--tcp-config",
        "t.ovpn",
        "--username",
        "me",
        "--password-file",
        "-",
        "--dns",
        "10.0.0.1",
        "--protocol",
        "auto",
        "--server",
        "1.2.3.4:443",
        "--reconnect",
        "--start-timeout",
        "--hide-vpn-usage",
        "--kill-switch",
        "--block-ipv6-leak"},
       "connect id=my-vpn tcp=t.ovpn udp=u.ovpn user=me password=- protocol=auto dns=10.0.0.1 "
       "server=1.2.3.4:443 reconnect start-timeout hide kill-switch block-ipv6"},
      // "--" ends the options: a file whose name starts with a dash.
      {{"connect", "--", "-odd.json"}, "connect profile=-odd.json"},
      {{"disconnect"}, "disconnect"},
      {{"disconnect", "myvpn"}, "disconnect id=myvpn stop=myvpn"},
      {{"disconnect", "--id", "myvpn"}, "disconnect id=myvpn stop=myvpn"},
      {{"servers"}, "servers"},
      {{"servers", "--code", "acct 1", "--ping", "saved.json"},
       "servers code=acct 1 ping=saved.json"},
      {{"events", "--json"}, "events json"},
      {{"log"}, "log"},
      {{"log", "-n", "5", "-f"}, "log lines=5 follow"},
      {{"log", "--lines=7", "--follow"}, "log lines=7 follow"},
      {{"report", "-n", "50"}, "report lines=50"},
  };
  for (const auto& c : cases) {
    // Adds the row's arguments to a failure's output, since the rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult parsed = ParseArgs(c.args);
    // The invocation is only compared once the outcome is Run; otherwise the parser's text is
    // printed. A failure here ends the test, so later rows are not tried, while a wrong summary
    // below lets them go on.
    ASSERT_EQ(parsed.outcome, ParseResult::Outcome::Run) << parsed.text;
    EXPECT_EQ(summary(parsed.invocation), c.expected);
  }
}

TEST(CtlArgsTest, UsageErrorsSayWhatIsWrong) {
  // Each row expects one complete message. Numbers are tried at and beyond their limits: 0 and
  // 70000 for a port of 1 to 65535, and "12ab", which must be refused whole and not read as 12. An
  // empty identifier is worded by command: connect names --id, disconnect names the profile.
  const struct {
    Args args;
    std::string error;
  } cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"status", "extra"}, "status takes no argument \"extra\""},
      {{"killswitch"}, "killswitch needs one of on, off, end, status"},
      {{"killswitch", "maybe"},
       "unknown killswitch action \"maybe\" (one of on, off, end, status)"},
      {{"killswitch", "on", "off"}, "killswitch takes one action, not \"off\" as well"},
      {{"tor", "restart"}, "unknown tor action \"restart\" (one of start, stop, status)"},
      {{"tor"}, "tor needs one of start, stop, status"},
      {{"status", "--port"}, "--port needs a value"},
      {{"status", "--port", "0"}, "--port takes a port number from 1 to 65535, not \"0\""},
      {{"--port", "70000", "status"}, "--port takes a port number from 1 to 65535, not \"70000\""},
      {{"--port=12ab", "status"}, "--port takes a port number from 1 to 65535, not \"12ab\""},
      {{"status", "--timeout", "0"}, "--timeout takes seconds from 1 to 86400, not \"0\""},
      {{"--json=yes", "status"}, "--json takes no value"},
      {{"status", "--bogus"}, "unknown option \"--bogus\""},
      {{"status", "-n", "5"}, "status takes no option -n"},
      {{"servers", "-f"}, "servers takes no option -f"},
      {{"status", "--code", "x"}, "status takes no option --code"},
      {{"log", "-n", "0"}, "-n takes a count of lines from 1 to 1000000, not \"0\""},
      {{"log", "-n", "x"}, "-n takes a count of lines from 1 to 1000000, not \"x\""},
      {{"connect"}, "connect needs a profile file or --id"},
      {{"connect", "--id", "x"},
       "connect needs --tcp-config or --udp-config (or a profile file that holds them)"},
      {{"connect", "--id", "", "--udp-config", "u"}, "--id must not be empty"},
      {{"connect", "a.json", "b.json"}, "connect takes one profile file, not \"b.json\""},
      {{"connect", "--profile", "a.json", "b.json"},
       "connect takes the profile file once (--profile or as an argument)"},
      {{"connect", "p.json", "--protocol", "icmp"},
       "--protocol takes tcp, udp or auto, not \"icmp\""},
      {{"disconnect", "a", "b"}, "disconnect takes one profile, not \"b\""},
      {{"disconnect", "--id", "a", "b"},
       "disconnect takes the profile once (--id or as an argument)"},
      {{"disconnect", ""}, "the profile must not be empty"},
      {{"disconnect", "--id="}, "the profile must not be empty"},
      {{"help", "nope"}, "unknown command \"nope\""},
      {{"help", "log", "tor"}, "help takes one command word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult parsed = ParseArgs(c.args);
    ASSERT_EQ(parsed.outcome, ParseResult::Outcome::Error);
    // Compared in full, so rewording a message in the parser means changing its row too.
    EXPECT_EQ(parsed.text, c.error);
  }
}

TEST(CtlArgsTest, HelpOfTheProgramAndOfEveryCommand) {
  // Only the beginning of the help is given, enough to tell the program's help from that of a
  // command. In the last row the command word picks the help although --help stands between it and
  // its action.
  const struct {
    Args args;
    std::string begins;
  } cases[] = {
      {{"--help"}, "Usage: vpnombrixctl [options] <command>"},
      {{"-h"}, "Usage: vpnombrixctl [options] <command>"},
      {{"help"}, "Usage: vpnombrixctl [options] <command>"},
      {{"help", "servers"}, "Usage: vpnombrixctl servers"},
      // Asked for help, a command line that would be refused is not checked.
      {{"connect", "--help"}, "Usage: vpnombrixctl connect"},
      {{"killswitch", "-h"}, "Usage: vpnombrixctl killswitch"},
      {{"--json", "tor", "--help", "start"}, "Usage: vpnombrixctl tor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult parsed = ParseArgs(c.args);
    ASSERT_EQ(parsed.outcome, ParseResult::Outcome::Help);
    EXPECT_TRUE(parsed.text.starts_with(c.begins)) << parsed.text;
    // Required of the program's help and of a command's alike, so a new help text needs the exit
    // status section as well.
    EXPECT_NE(parsed.text.find("Exit status: 0 done"), std::string::npos);
  }
  // Every command word has a help of its own, which names it.
  for (const char* word : {"status", "connect", "disconnect", "killswitch", "servers", "tor",
                           "events", "log", "report"}) {
    // The words are listed by hand, the same nine as in summary(); a new command is not covered
    // until it is added here.
    const ParseResult parsed = ParseArgs({word, "--help"});
    ASSERT_EQ(parsed.outcome, ParseResult::Outcome::Help) << word;
    EXPECT_TRUE(parsed.text.starts_with(std::string("Usage: vpnombrixctl ") + word)) << word;
    // The two spaces make the word count only where it follows a gap, as in an indented list, and
    // not in the middle of a sentence.
    EXPECT_NE(Usage().find(std::string("  ") + word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace vpnombrix::ctl
