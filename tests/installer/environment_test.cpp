/*
 * Checks the paths that the installer derives from its invocation path, from environment variables
 * and from the registry. Each test first fixes the inputs it depends on, then compares the
 * resulting path with a literal one. The driver folder test runs once per table row, because its
 * result combines a registry value with an environment variable. Expected texts go through Native
 * where a path join picks the separator.
 */
#include "installer/environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "platform/registry.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::installer {
namespace {

namespace fs = std::filesystem;
namespace registry = platform::registry;
using vpnombrix::testing::ScopedEnv;
using vpnombrix::testing::TempDir;

// The driver folder cases create this key under LocalMachine or leave it out; the version is its
// CurrentVersion value.
constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// An absolute invocation path and its folder, and the separator that fs::path joins names
// with, on this system.
#ifdef _WIN32
constexpr const char* kAbsoluteProgram = "C:\\opt\\app\\pivex.exe";
constexpr const char* kAbsoluteRoot = "C:\\opt\\app";
constexpr char kSeparator = '\\';
#else
constexpr const char* kAbsoluteProgram = "/opt/app/pivex.exe";
constexpr const char* kAbsoluteRoot = "/opt/app";
constexpr char kSeparator = '/';
#endif

// text with each "/" written as the separator of this system.
std::string Native(std::string text) {
  // Where the separator is already "/", this replaces each one with itself and the text comes back
  // unchanged.
  std::replace(text.begin(), text.end(), '/', kSeparator);
  return text;
}

// Relative paths resolve against the current folder and are normalised: "./sub/../bin/pivex.exe"
// gives "bin" below it, although the test creates neither sub nor bin. A bare program name gives
// the current folder itself.
TEST(PivexRootDir, IsTheAbsoluteFolderOfTheInvocationPath) {
  TempDir dir;
  fs::path cwd = fs::current_path();
  fs::current_path(dir.Path());
  auto relative = RootDir("./sub/../bin/pivex.exe");
  auto bare = RootDir("pivex.exe");
  // The current folder belongs to the whole process, so it is put back before the checks;
  // otherwise later tests would start in this temporary folder.
  fs::current_path(cwd);
  EXPECT_EQ(RootDir(kAbsoluteProgram), fs::path(kAbsoluteRoot));
  EXPECT_EQ(relative, dir.Path() / "bin");
  EXPECT_EQ(bare, dir.Path());
}

// The "/" inside the windir text is kept as given, and only the joined parts use the system's
// separator. An empty windir gives a relative path with no leading separator.
TEST(PivexScPath, JoinsWindirWithSystem32AndScExe) {
  {
    ScopedEnv windir("windir", "/win dir");
    EXPECT_EQ(ScPath(), "/win dir" + Native("/system32/sc.exe"));
  }
  ScopedEnv windir("windir", "");
  EXPECT_EQ(ScPath(), Native("system32/sc.exe"));
}

// One row of the table: the registry and environment inputs, and the folder expected below
// "tuntap". With keyExists false, currentVersion is not used.
struct DriverFolderCase {
  const char* name;
  std::optional<std::string> currentVersion;  // nothing: the value is missing
  bool keyExists;
  // Only empty or not matters: "x" selects the 64 folder just as a real path does, and "" selects
  // 32.
  const char* programFilesX86;
  const char* folder;
};

// Cases print as their name in test listings.
void PrintTo(const DriverFolderCase& c, std::ostream* os) {
  *os << c.name;
}

class PivexDriverFolder : public ::testing::TestWithParam<DriverFolderCase> {};

TEST_P(PivexDriverFolder, FollowsTheWindowsVersionAndTheArchitecture) {
  const auto& c = GetParam();
  // This variable shares its name with the namespace alias. Before "::" the compiler looks up only
  // namespaces, types and templates, so registry::CreateKey below still means the namespace.
  vpnombrix::testing::TestRegistry registry;
  ScopedEnv programFiles("PROGRAMFILES(X86)", c.programFilesX86);
  if (c.keyExists) {
    // CreateKey and SetString return an error that tests as false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(registry::CreateKey(registry::Hive::LocalMachine, kVersionKey));
    if (c.currentVersion) {
      auto key = registry::Key::Open(registry::Hive::LocalMachine, kVersionKey);
      ASSERT_FALSE(key->SetString("CurrentVersion", *c.currentVersion));
    }
  }
  fs::path dir = TuntapDir("/root");
  EXPECT_EQ(dir, fs::path("/root/tuntap") / c.folder);
  // The folder as fs::path joins it, and the installer's name after a "/" as the helper writes it.
  EXPECT_EQ(TapInstallerPath(dir),
            "/root" + Native("/tuntap/" + std::string(c.folder)) + "/tapinstall.exe");
}

// Versions 6.1 and 6.2 lead to "7" and 6.3 to "10". A missing value or key also leads to "10", and
// blanks and line ends around the version are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, PivexDriverFolder,
    ::testing::Values(DriverFolderCase{"Windows81On64Bit", "6.3", true, "C:\\Program Files (x86)",
                                       "10/64"},
                      DriverFolderCase{"TrimmedVersion", " 6.3\r\n", true, "x", "10/64"},
                      DriverFolderCase{"Windows8", "6.2", true, "x", "7/64"},
                      DriverFolderCase{"Windows7On32Bit", "6.1", true, "", "7/32"},
                      DriverFolderCase{"NoVersionValue", std::nullopt, true, "", "10/32"},
                      DriverFolderCase{"NoVersionKey", std::nullopt, false, "x", "10/64"}),
    [](const auto& param) { return std::string(param.param.name); });

// The order of the VirtualStore paths is part of the check: the "(x86)" folder comes first.
TEST(PivexUserFolders, ComeFromTheirEnvironmentVariables) {
  ScopedEnv profile("USERPROFILE", "/home/u");
  ScopedEnv programData("ProgramData", "/pd");
  ScopedEnv appData("appData", "/ad");
  auto store = VirtualStorePaths();
  EXPECT_EQ(store[0],
            fs::path("/home/u/AppData/Local/VirtualStore/Program Files (x86)/VPN Ombrix"));
  EXPECT_EQ(store[1], fs::path("/home/u/AppData/Local/VirtualStore/Program Files/VPN Ombrix"));
  EXPECT_EQ(OldSettingsPath(), fs::path("/pd/vpnombrix/settings.xml"));
  EXPECT_EQ(NewConfigPath(), fs::path("/ad/vpnombrix/vpnombrix.json"));
}

}  // namespace
}  // namespace vpnombrix::installer
