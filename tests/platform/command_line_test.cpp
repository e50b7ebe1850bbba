// Windows command lines, checked against the documented splitting rules of the C runtime and
// CommandLineToArgvW, on every system.
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include "support/named_case.hpp"
#include "support/windows_arguments.hpp"

namespace vpnombrix::platform {
namespace {

struct QuoteCase : testing::NamedCase<QuoteCase> {
  std::string argument;
  std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesAndEscapesOnlyWhatTheRulesNeed) {
  const auto& c = GetParam();
  const std::string quoted = QuoteWindowsArgument(c.argument);
  EXPECT_EQ(quoted, c.quoted);
  EXPECT_EQ(testing::SplitWindowsArguments(quoted), std::vector<std::string>{c.argument});
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, QuoteTest,
    ::testing::Values(
        QuoteCase{"Plain", "/IM", "/IM"},
        QuoteCase{"Empty", "", R"("")"},
        QuoteCase{"Space", "a b", R"("a b")"},
        QuoteCase{"Tab", "a\tb", "\"a\tb\""},
        QuoteCase{"PathWithSpaces", R"(C:\Program Files\VPN Ombrix\)",
                  R"("C:\Program Files\VPN Ombrix\\")"},
        QuoteCase{"BackslashesAlone", R"(C:\dir\)", R"(C:\dir\)"},
        QuoteCase{"Quote", R"(a"b)", R"(a\"b)"},
        QuoteCase{"BackslashBeforeQuote", R"(a\"b)", R"(a\\\"b)"},
        QuoteCase{"TwoBackslashesBeforeQuote", R"(a\\"b)", R"(a\\\\\"b)"},
        QuoteCase{"QuoteAndSpace", R"(say "hi")", R"("say \"hi\"")"},
        QuoteCase{"TrailingBackslashesInQuotes", R"(a b\\)", R"("a b\\\\")"},
        QuoteCase{"QuotedCommandForTheInterpreter",
                  R"(Get-ItemProperty -Path 'Registry::HKLM\SOFTWARE' -Name "Category")",
                  R"("Get-ItemProperty -Path 'Registry::HKLM\SOFTWARE' -Name \"Category\"")"},
        QuoteCase{"Utf8", "Jürgen Müller", "\"Jürgen Müller\""}),
    testing::CaseName);

TEST(WindowsCommandLine, SplitsBackIntoTheArgumentsGiven) {
  const std::vector<std::string> args = {
      "",      " ",   "\\",     "\\\\",    "\"",       "\\\"",       "a\\\\b c\\",
      "\"\"",  "a\"", "\t\"\t", "x y\\\\", "end\\\\\"", "100%",       "a&b|c<d>e^f",
      "/F",    "C:\\Windows\\system32\\netsh.exe",    "dir=in action=block name=\"x y\""};
  const std::string line = WindowsCommandLine("netsh.exe", args);
  ASSERT_TRUE(line.starts_with("netsh.exe ")) << line;
  EXPECT_EQ(testing::SplitWindowsArguments(
                std::string_view(line).substr(std::string_view("netsh.exe ").size())),
            args);
}

TEST(WindowsCommandLine, QuotesAProgramPathWithSpaces) {
  EXPECT_EQ(WindowsCommandLine(R"(C:\Program Files\VPN Ombrix\tor.exe)", {"-f", "torrc"}),
            R"("C:\Program Files\VPN Ombrix\tor.exe" -f torrc)");
  EXPECT_EQ(WindowsCommandLine("cmd.exe", {}), "cmd.exe");
}

// What the command interpreter runs when its line is "<program> /c <rest>": the rest after the
// switch, its leading blanks skipped, with its first character removed when that is a quote and
// then its last quote removed (the rule "cmd /?" describes for a line that is not exactly one
// quoted program name). Written from that description, independently of the code under test.
std::string interpreterRuns(std::string_view line, std::string_view program) {
  std::string_view rest = line.substr(program.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  EXPECT_TRUE(rest.starts_with("/c") || rest.starts_with("/C")) << line;
  rest.remove_prefix(2);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string command(rest);
  if (!command.empty() && command.front() == '"') {
    command.erase(0, 1);
    if (const auto last = command.rfind('"'); last != std::string::npos) command.erase(last, 1);
  }
  return command;
}

struct InterpreterCase : testing::NamedCase<InterpreterCase> {
  std::string program;
  std::string command;
  // What the program that the command names gets as its arguments.
  std::vector<std::string> commandArgs;
};

class InterpreterTest : public ::testing::TestWithParam<InterpreterCase> {};

// The command text reaches the interpreter as written, so that the program it names gets the
// arguments a person typing the text at the interpreter's prompt would give it; the usual
// quoting would turn every quote of the text into a backslash and a quote, which the
// interpreter keeps and the program splits elsewhere.
TEST_P(InterpreterTest, RunsTheCommandTextAsWritten) {
  const auto& c = GetParam();
  const std::string line = ProgramCommandLine(c.program, {"/c", c.command});
  const std::string runs = interpreterRuns(line, QuoteWindowsArgument(c.program));
  EXPECT_EQ(runs, c.command) << line;
  const auto blank = runs.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(testing::SplitWindowsArguments(std::string_view(runs).substr(blank + 1)),
            c.commandArgs)
      << runs;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, InterpreterTest,
    ::testing::Values(
        InterpreterCase{"RuleForAProgramUnderProgramFilesX86",
                        R"(C:\Windows\System32\cmd.exe)",
                        R"(netsh advfirewall firewall add rule name="VPNOmbrixKSService" )"
                        R"(program="C:\Program Files (x86)\VPN Ombrix\vpnombrix-service.exe" )"
                        "dir=out profile=any enable=yes action=allow",
                        {"advfirewall", "firewall", "add", "rule", "name=VPNOmbrixKSService",
                         R"(program=C:\Program Files (x86)\VPN Ombrix\vpnombrix-service.exe)",
                         "dir=out", "profile=any", "enable=yes", "action=allow"}},
        InterpreterCase{"QuotedPath",
                        "cmd.exe",
                        R"(netsh advfirewall export "C:\ProgramData\VPNOmbrix\fwr.bcp")",
                        {"advfirewall", "export", R"(C:\ProgramData\VPNOmbrix\fwr.bcp)"}},
        InterpreterCase{
            "GroupNameOutsideAscii",
            "CMD.EXE",
            R"(netsh advfirewall firewall set rule group="Основы сетей" new enable=yes)",
            {"advfirewall", "firewall", "set", "rule", "group=Основы сетей", "new", "enable=yes"}},
        InterpreterCase{
            "NoQuotes",
            R"(C:\Program Files\Wine\cmd)",
            R"(reg add HKLM\SYSTEM\Tcpip6\Parameters /v DisabledComponents /f)",
            {"add", R"(HKLM\SYSTEM\Tcpip6\Parameters)", "/v", "DisabledComponents", "/f"}}),
    testing::CaseName);

TEST(ProgramCommandLine, GivesTheInterpretersSwitchAndTextAsTheyAre) {
  EXPECT_EQ(ProgramCommandLine(R"(C:\Windows\System32\cmd.exe)", {"/c", R"(netsh a "b c")"}),
            R"(C:\Windows\System32\cmd.exe /c "netsh a "b c"")");
  EXPECT_EQ(ProgramCommandLine(R"(C:\Program Files\x\Cmd.Exe)", {"/C", "exit 3"}),
            R"("C:\Program Files\x\Cmd.Exe" /C "exit 3")");
}

// Only the interpreter with "/c" and one text: any other start keeps the usual quoting.
TEST(ProgramCommandLine, QuotesEveryOtherStartTheUsualWay) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> starts = {
      {"netsh.exe", {"/c", R"(a "b")"}},
      {R"(C:\tools\mycmd.exe)", {"/c", R"(a "b")"}},
      {"cmd.exe.bak", {"/c", R"(a "b")"}},
      {"cmd.exe", {"/C", "start", R"(C:\Temp dir\ombrixup.exe)", "/S"}},
      {"cmd.exe", {"/k", R"(a "b")"}},
      {"cmd.exe", {"/c"}},
      {"cmd.exe", {}},
  };
  for (const auto& [program, args] : starts) {
    EXPECT_EQ(ProgramCommandLine(program, args), WindowsCommandLine(program, args)) << program;
  }
}

}  // namespace
}  // namespace vpnombrix::platform
