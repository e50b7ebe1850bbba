// The helper as shipped (src/installer/main.cpp) for the tests on Windows: the same command
// line, run against the test's registry (RedirectRegistry) instead of the machine's.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "installer/commands.hpp"
#include "installer/environment.hpp"
#include "support/test_support.hpp"

int main(int argc, char** argv) {
  try {
    vpnombrix::testing::RedirectRegistry();
    return vpnombrix::installer::Dispatch(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pivex: %s\n", e.what());
    return vpnombrix::installer::kExitFatal;
  }
}
