// Windows command lines, checked against the documented splitting rules of the C runtime and
// CommandLineToArgvW, on every system.
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include "support/named_case.hpp"

namespace vpnombrix::platform {
namespace {

// Splits the arguments after the program name as a Windows program does: blanks separate
// arguments outside quotes; 2n backslashes and a quote give n backslashes and open or close
// quoting; 2n+1 backslashes and a quote give n backslashes and a literal quote; other
// backslashes are literal. Written from the rules, independently of the code under test.
std::vector<std::string> splitArguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

struct QuoteCase : testing::NamedCase<QuoteCase> {
  std::string argument;
  std::string quoted;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesAndEscapesOnlyWhatTheRulesNeed) {
  const auto& c = GetParam();
  const std::string quoted = QuoteWindowsArgument(c.argument);
  EXPECT_EQ(quoted, c.quoted);
  EXPECT_EQ(splitArguments(quoted), std::vector<std::string>{c.argument});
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
  EXPECT_EQ(splitArguments(std::string_view(line).substr(std::string_view("netsh.exe ").size())),
            args);
}

TEST(WindowsCommandLine, QuotesAProgramPathWithSpaces) {
  EXPECT_EQ(WindowsCommandLine(R"(C:\Program Files\VPN Ombrix\tor.exe)", {"-f", "torrc"}),
            R"("C:\Program Files\VPN Ombrix\tor.exe" -f torrc)");
  EXPECT_EQ(WindowsCommandLine("cmd.exe", {}), "cmd.exe");
}

}  // namespace
}  // namespace vpnombrix::platform
