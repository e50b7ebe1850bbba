// Environment and well-known folders on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "win/win_test_support.hpp"

namespace vpnombrix::platform {
namespace {

// Compares the platform layer's folders, path conversion and environment calls with what Win32 and
// the C library report in the same process. Variables are changed through EnvOverride, whose
// destructor puts the earlier state back. The last test also starts the child program, which shows
// whether a change reaches the environment that a new process inherits.
TEST(SystemWin, Folders) {
  EXPECT_TRUE(ExecutableDir().is_absolute());
  EXPECT_TRUE(std::filesystem::exists(ExecutableDir() / L"platform_test.exe"));

  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  ASSERT_GT(length, 0u);
  // GetTempPathW ends its result with a backslash and TempDir does not, so both get a file name
  // appended before they are compared.
  EXPECT_EQ(platform::TempDir() / L"x", std::filesystem::path(buffer) / L"x");
  EXPECT_NE(platform::TempDir().native().back(), L'\\');

  {
    // The machine's folder, whatever the process's variable says (Wine starts services with
    // ProgramData set to C:\users\Public).
    wintest::EnvOverride machine("VPNOMBRIX_MACHINE_DIR", std::nullopt);
    const auto dir = MachineDir();
    EXPECT_TRUE(dir.is_absolute()) << dir;
    EXPECT_EQ(dir.filename(), L"VPNOmbrix");
    wintest::EnvOverride programData("ProgramData", "C:\\users\\Public");
    EXPECT_EQ(MachineDir(), dir);
    // The overrides nest: this one saves the Public value and restores it first, then programData
    // restores the original.
    wintest::EnvOverride noProgramData("ProgramData", std::nullopt);
    EXPECT_EQ(MachineDir(), dir);
  }
  {
    wintest::EnvOverride machine("VPNOMBRIX_MACHINE_DIR", "C:\\machine-x");
    EXPECT_EQ(MachineDir(), std::filesystem::path(L"C:\\machine-x"));
  }
}

TEST(SystemWin, Utf8PathsRoundTrip) {
  const std::filesystem::path path(L"C:\\Users\\J\u00FCrgen \u2713\\AppData");
  EXPECT_EQ(Utf8Path("C:\\Users\\Jürgen ✓\\AppData"), path);
  EXPECT_EQ(Utf8Path(path.string()), path);
  EXPECT_EQ(Utf8Path(*GetEnv("SystemRoot")), std::filesystem::path(::_wgetenv(L"SystemRoot")));
}

TEST(SystemWin, EnvironmentIsUtf8AndReachesStartedPrograms) {
  const std::string name = "VPNOMBRIX_TEST_VÄR";
  const std::string value = "Jürgen ✓ C:\\Program Files";
  // Clears the variable now and restores it even when an ASSERT leaves the test early.
  wintest::EnvOverride cleanup(name, std::nullopt);
  EXPECT_FALSE(GetEnv(name));
  EXPECT_EQ(GetEnvOr(name, "fallback"), "fallback");

  SetEnv(name, value);
  EXPECT_EQ(GetEnv(name), value);
  // Libraries read the C library's copy.
  const wchar_t* fromC = ::_wgetenv(L"VPNOMBRIX_TEST_V\u00C4R");
  ASSERT_NE(fromC, nullptr);
  EXPECT_EQ(std::wstring(fromC), L"J\u00FCrgen \u2713 C:\\Program Files");
  auto child = platform::Run(wintest::ChildProgram(), {"env", name});
  EXPECT_EQ(child.output, value);

  // An empty value must stay distinct from an unset one, although the C library's own setter
  // treats an empty value as removal.
  SetEnv(name, "");
  EXPECT_EQ(GetEnv(name), "");

  UnsetEnv(name);
  EXPECT_FALSE(GetEnv(name));
  EXPECT_EQ(::_wgetenv(L"VPNOMBRIX_TEST_V\u00C4R"), nullptr);
  EXPECT_EQ(platform::Run(wintest::ChildProgram(), {"env", name}).output, "(unset)");
}

}  // namespace
}  // namespace vpnombrix::platform
