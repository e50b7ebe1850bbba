// The command lines the service's programs read and write: the service's options
// (service::ParseOptions, with its usage text), the installer helper's command word
// (installer::ParseCommandLine), and the Windows command lines the service builds for the tools
// it runs (platform::WindowsCommandLine, ProgramCommandLine), whose arguments carry outside text
// such as network names.
//
// Input: the arguments, separated by NUL bytes.
//
// Properties:
// - the installer's command word, program and action are the arguments as given;
// - the service's options: -dev in any accepted form sets the mode, anything else that looks
//   like an option is an error or the help, and parsing stops at the first argument that is no
//   option;
// - a Windows command line of the arguments, split back by the documented rules of the C
//   runtime (written here from those rules), gives the same arguments (encoding then decoding
//   gives the same value); the command interpreter's form keeps its command text whole.

#include <string>
#include <vector>

#include "common.hpp"
#include "installer/commands.hpp"
#include "platform/command_line.hpp"
#include "service/options.hpp"
#include "../../tests/support/windows_arguments.hpp"

namespace vpnombrix::fuzz {
namespace {

// Whether arg is the service's -dev option in one of its accepted forms, and its value.
std::optional<std::optional<bool>> devOption(const std::string& arg) {
  for (const std::string prefix : {"-dev", "--dev"}) {
    if (arg == prefix) return std::optional<bool>(true);
    if (arg.starts_with(prefix + "=")) {
      const std::string value = arg.substr(prefix.size() + 1);
      for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (value == yes) return std::optional<bool>(true);
      }
      for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (value == no) return std::optional<bool>(false);
      }
      return std::optional<bool>();
    }
  }
  return std::nullopt;
}

}  // namespace
}  // namespace vpnombrix::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vpnombrix;
  using fuzz::Shown;
  fuzz::Input input(data, size);
  std::vector<std::string> args;
  while (!input.Empty() && args.size() < 32) args.emplace_back(input.Part('\0'));

  // The installer helper: args[0] is the program.
  auto command = installer::ParseCommandLine(args);
  FUZZ_CHECK(command.has_value() == (args.size() >= 2), "a command word was missed or invented");
  if (command) {
    FUZZ_CHECK(command->word == args[1] && command->invocation.program == args[0] &&
                   command->invocation.action ==
                       (args.size() > 2 ? std::optional<std::string>(args[2]) : std::nullopt),
               "the command line was read otherwise than given");
  }

  // The service: the arguments after the program name.
  const auto parsed = service::ParseOptions(args);
  bool dev = false;
  auto expected = service::ParseResult::Outcome::Run;
  for (const auto& arg : args) {
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') break;
    if (auto option = fuzz::devOption(arg)) {
      if (!*option) {
        expected = service::ParseResult::Outcome::Error;
        break;
      }
      dev = **option;
      continue;
    }
    const std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    const std::string bare = name.substr(0, name.find('='));
    expected = bare == "h" || bare == "help" ? service::ParseResult::Outcome::Help
                                             : service::ParseResult::Outcome::Error;
    break;
  }
  FUZZ_CHECK(parsed.outcome == expected, "the service's options were read otherwise");
  if (expected == service::ParseResult::Outcome::Run) {
    FUZZ_CHECK(parsed.options.dev == dev, "development mode read otherwise");
  }
  if (parsed.outcome == service::ParseResult::Outcome::Error) {
    FUZZ_CHECK(!parsed.error.empty(), "an error without its reason");
  }
  if (!args.empty()) {
    FUZZ_CHECK(service::Usage(args[0]).find(args[0]) != std::string::npos,
               "the usage text does not name the program");
  }

  // Windows command lines of the arguments, for a program of a plain name.
  const std::string line = platform::WindowsCommandLine("tool.exe", args);
  std::vector<std::string> expectedArgs{"tool.exe"};
  expectedArgs.insert(expectedArgs.end(), args.begin(), args.end());
  FUZZ_CHECK(vpnombrix::testing::SplitWindowsArguments(line) == expectedArgs,
             "the command line \"" + Shown(line) + "\" splits into other arguments");
  if (!args.empty()) {
    const std::string interpreter =
        platform::ProgramCommandLine("C:\\Windows\\System32\\cmd.exe", {"/c", args[0]});
    const std::string head = "C:\\Windows\\System32\\cmd.exe /c \"";
    FUZZ_CHECK(interpreter == head + args[0] + "\"",
               "the command interpreter's line \"" + Shown(interpreter) + "\"");
  }
  return 0;
}
