#pragma once
// Outside programs run by the service and by the installer helper: a program and its arguments,
// started with a hidden console window and waited for (or, with Start, not waited for). A
// program without a folder is looked up on the search path.

#include <string>
#include <system_error>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "platform/process.hpp"

namespace vpnombrix::command {

class Cmd {
 public:
  Cmd(std::string name, std::vector<std::string> args)
      : name_(std::move(name)), args_(std::move(args)) {}

  Cmd& Dir(std::string workingDir) {
    options_.workingDir = std::move(workingDir);
    return *this;
  }

  // Starts the program, waits for it and returns its combined output and exit status.
  platform::RunResult CombinedOutput() const { return platform::Run(name_, args_, options_); }
  // Starts the program, waits for it and returns its standard output and exit status.
  platform::RunResult Output() const { return platform::RunStdout(name_, args_, options_); }
  // Starts the program and waits for it, discarding what it prints.
  platform::RunResult Run() const { return platform::Run(name_, args_, options_); }
  // Starts the program without waiting for it.
  [[nodiscard]] errortypes::Result<> Start() const {
    if (auto error = platform::StartDetached(name_, args_, options_)) {
      return errortypes::Fail(errortypes::PlainCause(error));
    }
    return {};
  }

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& Args() const { return args_; }

 private:
  std::string name_;
  std::vector<std::string> args_;
  platform::ProcessOptions options_;
};

inline Cmd Command(std::string name, std::vector<std::string> args) {
  return Cmd(std::move(name), std::move(args));
}

}  // namespace vpnombrix::command
