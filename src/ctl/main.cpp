// Entry of vpnombrixctl, the command-line client of the service's control API: wiring only.
#include <iostream>

#include "ctl/args.hpp"
#include "ctl/failure.hpp"
#include "ctl/session.hpp"

int main(int argc, char** argv) {
  using namespace vpnombrix::ctl;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseResult parsed = ParseArgs(args);
  switch (parsed.outcome) {
    case ParseResult::Outcome::Help:
      std::cout << parsed.text;
      return kDone;
    case ParseResult::Outcome::Error:
      std::cerr << "vpnombrixctl: " << parsed.text << "\n"
                << "Try \"vpnombrixctl "
                << (parsed.commandWord.empty() ? "" : parsed.commandWord + " ") << "--help\".\n";
      return kUsage;
    case ParseResult::Outcome::Run:
      break;
  }
  try {
    return Run(parsed.invocation, std::cout, std::cerr);
  } catch (const std::exception& e) {
    // Nothing the client does is expected to throw; if it does, it fails in one line.
    std::cerr << "vpnombrixctl: " << e.what() << "\n";
    return kServiceFailed;
  }
}
