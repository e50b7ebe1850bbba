#pragma once
// How a command of the client fails: the exit status and one line for standard error. The
// client's failures end the program there and then, so they carry no call stack.

#include <expected>
#include <string>

namespace vpnombrix::ctl {

enum ExitStatus : int {
  kDone = 0,
  // The service answered with a refusal or a failure.
  kServiceFailed = 1,
  kUsage = 2,
  // Nothing answers on the control API's port, or the access key cannot be had.
  kUnreachable = 3,
};

struct Failure {
  int status = kServiceFailed;
  std::string message;
  // The body of the service's answer, when it sent one: --json prints it as it came.
  std::string answer;
};

template <typename T = void>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> Fail(int status, std::string message, std::string answer = {}) {
  return std::unexpected(Failure{status, std::move(message), std::move(answer)});
}

}  // namespace vpnombrix::ctl
