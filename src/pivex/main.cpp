// The installer helper: one command word per run, see pivex/commands.hpp.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "pivex/commands.hpp"
#include "pivex/environment.hpp"

int main(int argc, char** argv) {
  try {
    return vpnombrix::pivex::Dispatch(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pivex: %s\n", e.what());
    return vpnombrix::pivex::kExitFatal;
  }
}
