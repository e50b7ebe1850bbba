#include "installer/tools.hpp"

#include "command/command.hpp"
#include "installer/environment.hpp"

namespace vpnombrix::installer {

platform::RunResult RunTool(Logger& log, std::string_view prefix, const std::string& program,
                            const std::vector<std::string>& args) {
  // The entry names the file that actually runs; a program that cannot be found is named as
  // it was asked for.
  std::string resolved = platform::LookPath(program).value_or(program);
  platform::RunResult result = command::Command(program, args).CombinedOutput();
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  log.Print({prefix, "command output", resolved, argv, "\n", result.output});
  if (!result.Succeeded()) log.Print({prefix, "command error", result.FailureText()});
  return result;
}

void ForceClose(Logger& log, std::string_view prefix, std::span<const std::string_view> names) {
  for (auto name : names) {
    RunTool(log, prefix, std::string(kTaskkill), {"/F", "/IM", std::string(name)});
  }
}

void ServiceControl(Logger& log, std::string_view prefix, const std::string& scPath,
                    const std::vector<std::string>& args) {
  RunTool(log, prefix, scPath, args);
}

}  // namespace vpnombrix::installer
