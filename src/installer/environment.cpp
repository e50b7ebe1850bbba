/*
 * Works out paths and machine properties from the program path, the environment and the registry,
 * asking afresh on each call and caching nothing. Apart from RootDir, which can return an error,
 * the lookups fall back to a default or build on whatever the environment gives. The driver folder
 * combines two of them, the Windows generation and the architecture.
 */
#include "installer/environment.hpp"

#include "platform/registry.hpp"
#include "platform/system.hpp"

namespace vpnombrix::installer {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kVersionValue = "CurrentVersion";
// Windows 8.1 and later report this version; Windows 7 reports "6.1".
constexpr std::string_view kWindows10Version = "6.3";

}  // namespace

// The result is a view into the caller's text and must not outlive it. For " 6.3\n" begin is 1 and
// end is 3, so 3 characters remain; blank text gives an empty view.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

errortypes::Result<fs::path> RootDir(const std::string& program) {
  fs::path dir = platform::Utf8Path(program).parent_path();
  // A bare program name has no folder part; "." makes the root the current directory.
  if (dir.empty()) dir = ".";
  std::error_code error;
  fs::path root = fs::absolute(dir, error);
  if (error) return errortypes::Fail(errortypes::PlainCause(error));
  root = root.lexically_normal();
  // "/a/b/." normalises to "/a/b/"; the root is named without the trailing separator.
  if (!root.has_filename() && root != root.root_path()) root = root.parent_path();
  return root;
}

std::string ScPath() {
  return (platform::Utf8Path(platform::GetEnvOr("windir")) / "system32" / "sc.exe").string();
}

fs::path LogPath(std::string_view name) {
  return platform::TempDir() / name;
}

std::string GetWindowsVersion() {
  namespace registry = platform::registry;
  auto key = registry::Key::Open(registry::Hive::LocalMachine, std::string(kVersionKey));
  if (!key) return "10";
  auto value = key->GetString(std::string(kVersionValue));
  if (!value) return "10";
  // Every other readable value selects "7", "6.2" as much as "6.1".
  return TrimSpace(*value) == kWindows10Version ? "10" : "7";
}

std::string Architecture() {
  return platform::GetEnvOr("PROGRAMFILES(X86)").empty() ? "32" : "64";
}

fs::path TuntapDir(const fs::path& root) {
  // With root "C:/App", version "6.3" and PROGRAMFILES(X86) set, this is tuntap/10/64 under
  // C:/App.
  return root / "tuntap" / GetWindowsVersion() / Architecture();
}

std::string TapInstallerPath(const fs::path& tuntapDir) {
  return tuntapDir.string() + "/tapinstall.exe";
}

std::array<fs::path, 2> VirtualStorePaths() {
  fs::path store =
      platform::Utf8Path(platform::GetEnvOr("USERPROFILE")) / "AppData" / "Local" / "VirtualStore";
  return {store / "Program Files (x86)" / "VPN Ombrix", store / "Program Files" / "VPN Ombrix"};
}

fs::path OldSettingsPath() {
  return platform::Utf8Path(platform::GetEnvOr("ProgramData")) / "vpnombrix" / "settings.xml";
}

fs::path NewConfigDirPath() {
  return platform::Utf8Path(platform::GetEnvOr("appData")) / "vpnombrix";
}

fs::path NewConfigPath() {
  return NewConfigDirPath() / "vpnombrix.json";
}

}  // namespace vpnombrix::installer
