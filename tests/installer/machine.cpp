/*
 * Sets up a temporary machine for the helper program and predicts what a run on it leaves behind.
 * The constructor points environment variables at temporary folders, copies the helper in,
 * installs scripted tools and fills the registry. Answer gives a tool its reply and also remembers
 * it, and Flow looks that reply up to build the expected tool calls and log entries. Replies must
 * therefore be set before the Flow steps that depend on them.
 */
#include "machine.hpp"

#include <fmt/format.h>

#include "log_entries.hpp"
#include "platform/file.hpp"
#include "platform/registry.hpp"

namespace vpnombrix::installer::test {

#ifdef _WIN32
// The wording comes from the system here, so the text is obtained by causing the same error on a
// file that does not exist.
std::string MissingFileText() {
  TempDir dir;
  return platform::ReadFile(dir / "missing").error().message();
}

// The key must not exist for the current user, because the error is read without checking that
// opening failed.
std::string MissingKeyText() {
  return platform::registry::Key::Open(platform::registry::Hive::CurrentUser,
                                       "Software\\VPNOmbrix Tests\\No Such Key")
      .error()
      .message();
}
#else
std::string MissingFileText() {
  return "No such file or directory";
}

std::string MissingKeyText() {
  return "No such file or directory";
}
#endif

// Members are initialised in the order the class declares them, so the folder members must be
// declared before the environment members that take their paths.
Machine::Machine(Helper helper)
    : windirEnv_("windir", windir_.Path().string()),
      machineEnv_("VPNOMBRIX_MACHINE_DIR", (machine_.Path() / "VPNOmbrix").string()),
      profileEnv_("USERPROFILE", profile_.Path().string()),
      programDataEnv_("ProgramData", programData_.Path().string()),
      appDataEnv_("appData", appData_.Path().string()),
      programFilesEnv_("PROGRAMFILES(X86)", "C:\\Program Files (x86)"),
      tempEnv_(kTempVariable, temp_.Path().string()) {
  // Either build is copied under the same name, so the rest of the setup does not depend on which
  // one was chosen.
  fs::copy_file(helper == Helper::Program ? PIVEX_PROGRAM : PIVEX_SHORT_WAIT_PROGRAM,
                Root() / "pivex.exe");
  // Adds the owner's rights, including execute, and keeps the permissions already there.
  fs::permissions(Root() / "pivex.exe", fs::perms::owner_all, fs::perm_options::add);
  tools_.Install("sc.exe", windir_.Path() / "system32");
  tools_.Install("taskkill.exe");
  tools_.Install("tapinstall.exe", TuntapDir());

  namespace registry = platform::registry;
  // Version 6.3 with a non-empty PROGRAMFILES(X86) is the combination that selects the "10/64"
  // driver folder.
  registry::CreateKey(registry::Hive::LocalMachine, std::string(kVersionKey));
  registry::Key::Open(registry::Hive::LocalMachine, std::string(kVersionKey))
      ->SetString("CurrentVersion", "6.3");
  registry::CreateKey(registry::Hive::CurrentUser, std::string(kLayersKey));
}

platform::RunResult Machine::Pivex(const std::vector<std::string>& words) const {
  return platform::Run(Self(), words);
}

// Records the reply under the tool name and arguments joined by blanks, such as "sc.exe stop
// vpnombrix", the key that ReplyTo searches for. A second answer for the same line replaces the
// remembered one. The output stream is not remembered, only the text and exit code.
void Machine::Answer(const std::string& tool, const std::vector<std::string>& args,
                     const std::string& output, int exitCode, bool onError) {
  tools_.Script(tool,
                {{"args", args}, {onError ? "stderr" : "stdout", output}, {"exit", exitCode}});
  std::string line = tool;
  for (const auto& arg : args) line += " " + arg;
  replies_[line] = {output, exitCode};
}

// These replies are failures, so a Flow step for one of them also expects an error entry, such as
// "exit status 128" for taskkill.
void Machine::AnswerNothingRunningAndNoOldService() {
  for (const char* name : {"vpnombrix.exe", "vpnombrix-service.exe", "openvpn.exe"}) {
    Answer("taskkill.exe", {"/F", "/IM", name},
           fmt::format("ERROR: The process \"{}\" not found.\n", name), 128, true);
  }
  for (const char* verb : {"stop", "delete"}) {
    Answer("sc.exe", {verb, "vpnombrix"},
           "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an "
           "installed service.\n\n",
           36);
  }
}

void Machine::RemoveLayersKey() {
  registry_.DeleteKey(platform::registry::Hive::CurrentUser, std::string(kLayersKey));
}

// A call without a remembered reply gives a default Reply instead of failing.
Machine::Reply Machine::ReplyTo(const std::string& callLine) const {
  auto it = replies_.find(callLine);
  return it == replies_.end() ? Reply{} : it->second;
}

std::vector<std::string> Machine::Log(std::string_view name) const {
  return LogEntries(Temp() / name);
}

// Adds one expected call and its output entry, followed by an error entry if the exit code is not
// zero. The reply is read at this moment, so a later Answer does not change entries already built.
void Flow::tool(std::string_view prefix, const std::string& callLine, const std::string& path,
                const std::vector<std::string>& argv) {
  calls.push_back(callLine);
  Machine::Reply reply = machine_.ReplyTo(callLine);
  entries.push_back(ToolEntry(prefix, path, argv, reply.output));
  if (reply.exitCode != 0) {
    entries.push_back(ToolErrorEntry(prefix, fmt::format("exit status {}", reply.exitCode)));
  }
}

void Flow::Taskkill(std::string_view prefix, const std::string& name) {
  tool(prefix, "taskkill.exe /F /IM " + name, machine_.Taskkill(),
       {"taskkill.exe", "/F", "/IM", name});
}

// The call line starts with the bare "sc.exe" to match the key stored by Answer, while the logged
// argv starts with the full path. Taskkill logs the bare name in both places.
void Flow::Sc(std::string_view prefix, const std::vector<std::string>& args) {
  std::string line = "sc.exe";
  std::vector<std::string> argv{machine_.Sc()};
  for (const auto& arg : args) {
    line += " " + arg;
    argv.push_back(arg);
  }
  tool(prefix, line, machine_.Sc(), argv);
}

// Adds log entries but no tool call. The caller passes the exit code, since no reply is looked up
// for the helper itself.
void Flow::Self(std::string_view prefix, const std::vector<std::string>& args, int exitCode) {
  std::vector<std::string> argv{machine_.Self()};
  argv.insert(argv.end(), args.begin(), args.end());
  entries.push_back(ToolEntry(prefix, machine_.Self(), argv));
  if (exitCode != 0) {
    entries.push_back(ToolErrorEntry(prefix, fmt::format("exit status {}", exitCode)));
  }
}

}  // namespace vpnombrix::installer::test
