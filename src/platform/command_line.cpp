#include "platform/command_line.hpp"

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

}  // namespace vpnombrix::platform
