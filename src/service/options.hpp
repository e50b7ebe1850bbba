#pragma once
// The service's command line: one boolean option, -dev ("development mode"), accepted in each
// of the forms that installed shortcuts and service registrations use ("-dev", "--dev",
// "-dev=true").

#include <string>
#include <vector>

namespace vpnombrix::service {

struct Options {
  bool dev = false;
};

struct ParseResult {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  // For Error: what was wrong, for the first line of the message.
  std::string error;
};

// Parses the arguments after the program name. Parsing stops at the first argument that is
// not an option, or after "--".
ParseResult ParseOptions(const std::vector<std::string>& args);

// The usage text for standard error.
std::string Usage(const std::string& program);

}  // namespace vpnombrix::service
