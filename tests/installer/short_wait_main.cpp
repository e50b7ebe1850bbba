// The helper as the post-install and pre-uninstall tests install it: the program's own command
// line, with the pause that the service control manager gets between stop and delete cut to
// nothing, so that a run does not wait five seconds for services that only fake tools stand
// in for. On Windows it takes the test's registry (RedirectRegistry).
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "installer/commands.hpp"
#include "installer/environment.hpp"
#include "support/test_support.hpp"

int main(int argc, char** argv) {
  namespace installer = vpnombrix::installer;
  try {
    vpnombrix::testing::RedirectRegistry();
    auto command = installer::ParseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (!command) return installer::kExitOk;
    command->invocation.serviceStopWait = std::chrono::milliseconds::zero();
    return installer::RunCommand(*command);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pivex: %s\n", e.what());
    return installer::kExitFatal;
  }
}
