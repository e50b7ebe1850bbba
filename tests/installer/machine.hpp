#pragma once
// A machine for runs of the built helper: an install root holding the helper as "pivex.exe",
// fake "sc.exe" under a temporary windir, fake "taskkill.exe" first on PATH, a fake driver
// installer in the driver folder of 64-bit Windows 10, temporary folders behind the temporary
// directory, the machine data folder and the user's folders, and a registry of the test's own.
// On Windows the helper is a test build of the same command line that takes that registry
// (vpnombrix::testing::RedirectRegistry), as tests have no business in the machine's.
// Expected tool runs are written with Flow, which knows the answers scripted for each call.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::installer::test {

namespace fs = std::filesystem;
using vpnombrix::testing::FakeTools;
using vpnombrix::testing::ScopedEnv;
using vpnombrix::testing::TempDir;
using vpnombrix::testing::TestRegistry;

// The variable that names the temporary directory: the platform layer's TempDir reads TMPDIR on
// POSIX, Windows' GetTempPath reads TMP first.
#ifdef _WIN32
inline constexpr const char* kTempVariable = "TMP";
#else
inline constexpr const char* kTempVariable = "TMPDIR";
#endif

inline constexpr std::string_view kLayersKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
inline constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The texts the helper logs for a file and for a registry key that are not there, as the
// platform layer reports them: the C library's text on POSIX; on Windows the system's message,
// which Wine words otherwise than Windows.
std::string MissingFileText();
std::string MissingKeyText();

// Which build of the helper a machine has installed.
enum class Helper {
  // The program as shipped.
  Program,
  // The same command line, with no pause between stopping and deleting the services.
  ShortStopWait,
};

class Machine {
 public:
  explicit Machine(Helper helper = Helper::Program);

  // Runs the installed helper with the given words and waits for it.
  platform::RunResult Pivex(const std::vector<std::string>& words) const;

  // Scripts the answer of one call and remembers it for Flow.
  // The output goes to standard error when onError is set; the helper must capture both.
  void Answer(const std::string& tool, const std::vector<std::string>& args,
              const std::string& output, int exitCode, bool onError = false);
  // Answers of a machine where no process of ours runs and the old service is gone.
  void AnswerNothingRunningAndNoOldService();
  // Removes the user's compatibility-flags key from the registry.
  void RemoveLayersKey();

  const fs::path& Root() const { return root_.Path(); }
  const fs::path& Temp() const { return temp_.Path(); }
  fs::path DataDir() const { return machine_.Path() / "VPNOmbrix"; }
  const fs::path& Profile() const { return profile_.Path(); }
  const fs::path& ProgramData() const { return programData_.Path(); }
  const fs::path& AppData() const { return appData_.Path(); }
  fs::path TuntapDir() const { return Root() / "tuntap" / "10" / "64"; }
  std::string Sc() const { return (windir_.Path() / "system32" / "sc.exe").string(); }
  std::string Taskkill() const { return (tools_.BinDir() / "taskkill.exe").string(); }
  std::string Self() const { return (Root() / "pivex.exe").string(); }
  FakeTools& Tools() { return tools_; }
  const FakeTools& Tools() const { return tools_; }

  // Entries of one of the helper's log files in the temporary directory.
  std::vector<std::string> Log(std::string_view name) const;

  struct Reply {
    std::string output;
    int exitCode = 0;
  };
  Reply ReplyTo(const std::string& callLine) const;

 private:
  FakeTools tools_;
  TempDir root_;
  TempDir temp_;
  TempDir windir_;
  TempDir machine_;
  TestRegistry registry_;
  TempDir profile_;
  TempDir programData_;
  TempDir appData_;
  ScopedEnv windirEnv_;
  ScopedEnv machineEnv_;
  ScopedEnv profileEnv_;
  ScopedEnv programDataEnv_;
  ScopedEnv appDataEnv_;
  ScopedEnv programFilesEnv_;
  ScopedEnv tempEnv_;
  std::map<std::string, Reply> replies_;
};

// The tool calls and log entries a run is expected to leave, built step by step.
class Flow {
 public:
  explicit Flow(const Machine& machine) : machine_(machine) {}

  void Taskkill(std::string_view prefix, const std::string& name);
  void Sc(std::string_view prefix, const std::vector<std::string>& args);
  // A run of the helper itself: logged, but not a fake tool's call.
  void Self(std::string_view prefix, const std::vector<std::string>& args, int exitCode = 0);
  void Entry(const std::string& entry) { entries.push_back(entry); }

  std::vector<std::string> calls;
  std::vector<std::string> entries;

 private:
  void tool(std::string_view prefix, const std::string& callLine, const std::string& path,
            const std::vector<std::string>& argv);
  const Machine& machine_;
};

}  // namespace vpnombrix::installer::test
