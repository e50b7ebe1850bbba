// The installer helper: one command word per run, see installer/commands.hpp.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "installer/commands.hpp"
#include "installer/environment.hpp"

int main(int argc, char** argv) {
  try {
    return vpnombrix::installer::Dispatch(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pivex: %s\n", e.what());
    return vpnombrix::installer::kExitFatal;
  }
}
