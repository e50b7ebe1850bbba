#include "platform/process.hpp"

#include <fmt/format.h>

namespace vpnombrix::platform {

std::string RunResult::FailureText() const {
  if (startError) return startError.message();
  if (exitCode < 0) return "terminated abnormally";
  return fmt::format("exit status {}", exitCode);
}

}  // namespace vpnombrix::platform
