#include "platform/command_line.hpp"

#include <algorithm>

namespace vpnombrix::platform {

std::string QuoteWindowsArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  const bool blank = argument.find_first_of(" \t") != std::string_view::npos;
  const bool special = argument.find_first_of("\"\\") != std::string_view::npos;
  if (!blank && !special) return std::string(argument);

  std::string out;
  out.reserve(argument.size() + 8);
  if (blank) out += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, and one more escapes the quote itself.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  if (blank) {
    // Backslashes before the closing quote would escape it: double them.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteWindowsArgument(program);
  for (const auto& arg : args) {
    line += ' ';
    line += QuoteWindowsArgument(arg);
  }
  return line;
}

namespace {

bool equalsFolded(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// Whether program names the command interpreter: its file name is "cmd.exe" (or "cmd"), in
// any letter case.
bool isCommandInterpreter(std::string_view program) {
  const std::size_t slash = program.find_last_of("\\/");
  const std::string_view name =
      slash == std::string_view::npos ? program : program.substr(slash + 1);
  return equalsFolded(name, "cmd.exe") || equalsFolded(name, "cmd");
}

}  // namespace

std::string ProgramCommandLine(std::string_view program, const std::vector<std::string>& args) {
  if (!isCommandInterpreter(program) || args.size() != 2 || !equalsFolded(args[0], "/c")) {
    return WindowsCommandLine(program, args);
  }
  return QuoteWindowsArgument(program) + " " + args[0] + " \"" + args[1] + "\"";
}

}  // namespace vpnombrix::platform
