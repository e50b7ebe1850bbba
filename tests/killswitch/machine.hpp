#pragma once
// A machine for the kill switch tests: a temporary machine folder, a temporary windir holding a
// fake "cmd.exe" in System32, a fake "PowerShell" first on PATH, a 32-bit system (no
// PROGRAMFILES(X86)) and the log captured. The install root is the test program's folder.

#include <string>
#include <vector>

#include "killswitch/manager.hpp"
#include "platform/system.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::killswitch::testing {

using vpnombrix::testing::FakeTools;
using vpnombrix::testing::LogCapture;
using vpnombrix::testing::ScopedEnv;
using vpnombrix::testing::TempDir;

class Machine {
 public:
  Machine() {
    tools_.Install("cmd.exe", windir_.Path() / "System32");
    tools_.Install("PowerShell");
  }

  // The paths a manager of this machine is made with.
  ManagerPaths Paths() const { return {Root(), machine_.Path()}; }
  static std::filesystem::path Root() { return platform::ExecutableDir(); }

  std::string Cmd() const { return (windir_.Path() / "System32" / "cmd.exe").string(); }
  std::filesystem::path Backup() const { return machine_.Path() / "fwr.bcp"; }
  std::filesystem::path NetworkBackup() const { return machine_.Path() / "ncp.bcp"; }
  // The command texts of the firewall steps as they appear after "/c".
  std::string Export() const { return "netsh advfirewall export \"" + Backup().string() + "\""; }
  std::string Import() const { return "netsh advfirewall import \"" + Backup().string() + "\""; }
  static std::string ServiceRule() {
    return "netsh advfirewall firewall add rule name=\"VPNOmbrixKSService\" program=\"" +
           (Root() / "vpnombrix-service.exe").string() +
           "\" dir=out profile=any enable=yes action=allow";
  }
  static std::string OpenVPNRule(const std::string& dir) {
    return "netsh advfirewall firewall add rule name=\"VPNOmbrixKSOpenVPN\" program=\"" +
           (Root() / "openvpn" / "openvpn.exe").string() + "\" dir=" + dir +
           " profile=any enable=yes action=allow";
  }

  // Every tool call in order, "cmd.exe" calls as their text after "/c" and "PowerShell" calls
  // as "PS:" and their arguments joined by " | ". A "cmd.exe" call with any other argument
  // shape shows as "cmd.exe?" and its arguments.
  std::vector<std::string> Steps() const {
    std::vector<std::string> steps;
    for (const auto& call : tools_.Calls()) {
      if (call.name == "cmd.exe") {
        if (call.args.size() == 2 && call.args[0] == "/c") {
          steps.push_back(call.args[1]);
        } else {
          steps.push_back("cmd.exe? " + call.Line());
        }
      } else {
        std::string line = "PS:";
        for (std::size_t i = 0; i < call.args.size(); ++i) {
          line += (i == 0 ? "" : " | ") + call.args[i];
        }
        steps.push_back(line);
      }
    }
    return steps;
  }

  // What was logged since the machine was made.
  const LogCapture& Log() const { return log_; }

  // Makes "cmd.exe" fail the command text with the exit status.
  void FailStep(const std::string& text, int exit = 1) {
    tools_.Script("cmd.exe", {{"args", {"/c", text}}, {"exit", exit}, {"stdout", "failed"}});
  }
  // Makes "PowerShell" print output for exactly these arguments.
  void Answer(const std::vector<std::string>& args, const std::string& output, int exit = 0) {
    tools_.Script("PowerShell", {{"args", args}, {"stdout", output}, {"exit", exit}});
  }

  TempDir machine_;
  TempDir windir_;
  ScopedEnv machineEnv_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
  ScopedEnv windirEnv_{"windir", windir_.Path().string()};
  ScopedEnv archEnv_{"PROGRAMFILES(X86)", ""};
  FakeTools tools_;
  LogCapture log_;
};

// The PowerShell arguments of the stored network-profile queries, as the tests expect them.
inline const std::string kProfilesKey =
    "Registry::HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\"
    "NetworkList\\Profiles";
inline const std::string kProfileListing =
    "-Command \"Get-ChildItem -Path '" + kProfilesKey + "' -Name\"";
inline std::string ProfileProperties(const std::string& guid) {
  return "-Command \"Get-ItemProperty -Path '" + kProfilesKey + "\\" + guid +
         "' -Name ProfileName,Description,Category\"";
}
inline std::string SetProfileCategory(const std::string& guid, int category) {
  return "-Command \"Set-ItemProperty -Path '" + kProfilesKey + "\\" + guid +
         "' -Name 'Category' -Type Dword -Value " + std::to_string(category) + "\"";
}

}  // namespace vpnombrix::killswitch::testing
