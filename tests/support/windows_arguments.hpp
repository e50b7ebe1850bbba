#pragma once
// A reference reading of Windows command lines for the tests and the fuzz targets that check the
// service's quoting.

#include <string>
#include <string_view>
#include <vector>

namespace vpnombrix::testing {

// Splits the arguments after the program name as a Windows program does: blanks separate
// arguments outside quotes; 2n backslashes and a quote give n backslashes and open or close
// quoting; 2n+1 backslashes and a quote give n backslashes and a literal quote; other
// backslashes are literal. Written from the rules, independently of the code under test.
inline std::vector<std::string> SplitWindowsArguments(std::string_view line) {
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

}  // namespace vpnombrix::testing
