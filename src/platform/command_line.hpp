#pragma once
// Windows command lines. A Windows program receives one text, not a list of arguments, and
// splits it itself (the C runtime's startup code and CommandLineToArgvW follow the same rules):
// blanks (space, tab) separate arguments outside double quotes; 2n backslashes before a quote
// stand for n backslashes and the quote opens or closes a quoted part; 2n+1 backslashes before a
// quote stand for n backslashes and a literal quote; backslashes before anything else are
// literal. The functions here build a command line that such a program splits back into exactly
// the arguments given. Pure text code, built on every system so that it is tested everywhere.

#include <string>
#include <string_view>
#include <vector>

namespace vpnombrix::platform {

// One argument, quoted where it needs to be: unchanged when it holds no blank, quote or
// backslash and is not empty; otherwise its quotes escaped, the backslashes before them (and
// before a closing quote) doubled, and the whole in quotes when it holds a blank or is empty.
std::string QuoteWindowsArgument(std::string_view argument);

// The command line that starts program with args: every part quoted by QuoteWindowsArgument and
// joined with single spaces. The program name is quoted the same way: a Windows file name holds
// no quotes and does not end in a backslash, so at most quotes are put around it, which the rule
// for the program name (quotes group, backslashes are plain) reads back unchanged.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The command line that starts program with args as the program reads them. The command
// interpreter (a program file named cmd.exe) is the exception to the rules above: after its
// switch "/c" it takes the rest of its line as a command line of its own, removes the first and
// the last quote of it, and runs it with every other quote and backslash as written; a quote
// escaped by a backslash would reach the command as a backslash and a quote that opens or
// closes quoting. So the interpreter started with "/c" (any letter case) and one command text
// gets "/c" and the text as it is, between two quotes; every other start (another program, or
// other arguments) gets WindowsCommandLine.
std::string ProgramCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace vpnombrix::platform
