/*
 * Checks where Locations puts the service's files in release and development mode, what it creates
 * there and how it reports failure. The fixture points VPNOMBRIX_MACHINE_DIR into a fresh
 * temporary folder, so the real machine folder is not touched. Asking for a path is not a pure
 * query: AuthPath() and TempDir() create the folder they need, so the checks of folders on disk
 * come after those calls.
 */
#include "utils/paths.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <iostream>

#include "platform/system.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::utils {
namespace {

namespace fs = std::filesystem;

class Paths : public ::testing::Test {
 protected:
  // Must come before env_, whose value is built from it; destruction runs the other way, so the
  // variable is restored before the folder goes.
  vpnombrix::testing::TempDir machine_;
  vpnombrix::testing::ScopedEnv env_{"VPNOMBRIX_MACHINE_DIR", (machine_ / "VPNOmbrix").string()};
};

TEST_F(Paths, ReleaseModeKeepsEverythingInTheMachineFolder) {
  const fs::path data = machine_ / "VPNOmbrix";
  const auto locations = Locations::Make(false);
  EXPECT_FALSE(locations.IsDevelopment());
  EXPECT_EQ(locations.Root(), platform::ExecutableDir());
  EXPECT_EQ(locations.MachineDir(), data);
  EXPECT_EQ(locations.AuthPath(), data / "auth");
  EXPECT_EQ(locations.LogPath(), data / "vpnombrix.log");
  EXPECT_EQ(locations.LogPath2(), data / "vpnombrix.log.1");
  EXPECT_EQ(locations.TempDir().value(), data);
  EXPECT_EQ(locations.ToolsDir(), locations.Root());
  EXPECT_TRUE(fs::is_directory(data));
#ifdef _WIN32
  std::cout << "[   NOTE   ] the folder's mode bits are not checked on Windows: its access is "
               "its ACL, which std::filesystem does not show\n";
#else
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
#endif
}

TEST_F(Paths, DevelopmentModeUsesTheDevFolderBesideTheExecutable) {
  const auto locations = Locations::Make(true);
  EXPECT_TRUE(locations.IsDevelopment());
  // The expected path is reduced as text alone, so /x/bin/../dev is compared as /x/dev.
  const fs::path dev = (platform::ExecutableDir() / ".." / "dev").lexically_normal();
  EXPECT_EQ(locations.AuthPath(), dev / "auth");
  EXPECT_EQ(locations.LogPath(), dev / "log" / "vpnombrix.log");
  EXPECT_EQ(locations.LogPath2(), dev / "log" / "vpnombrix.log.1");
  EXPECT_EQ(locations.TempDir().value(), dev / "tmp");
  EXPECT_EQ(locations.ToolsDir(), platform::ExecutableDir() / "tools" / "win");
  EXPECT_TRUE(fs::is_directory(dev / "log"));
  EXPECT_TRUE(fs::is_directory(dev / "tmp"));
  EXPECT_FALSE(fs::exists(machine_ / "VPNOmbrix"));
}

TEST_F(Paths, EveryFolderMadeGetsReadAndRunBitsForAllWhateverTheMask) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX mode bits and the umask: a Windows folder's access is its ACL";
#else
  vpnombrix::testing::ScopedEnv nested("VPNOMBRIX_MACHINE_DIR", (machine_ / "a" / "b" / "c").string());
  // Under this mask a plain mkdir asking for 0755 would give 0700. The mask belongs to the whole
  // process, so it is put back before the checks.
  mode_t old = ::umask(077);
  Locations::Make(false).AuthPath();
  ::umask(old);
  const auto expected = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  for (fs::path dir : {machine_ / "a", machine_ / "a" / "b", machine_ / "a" / "b" / "c"}) {
    EXPECT_EQ(fs::status(dir).permissions(), expected) << dir;
  }
#endif
}

TEST_F(Paths, AFolderThatCannotBeCreatedIsReportedWithItsKind) {
  // A regular file as parent makes creation fail even for root, which removing permissions would
  // not.
  vpnombrix::testing::WriteFile(machine_ / "file", "not a folder");
  vpnombrix::testing::ScopedEnv blocked("VPNOMBRIX_MACHINE_DIR",
                                        (machine_ / "file" / "sub").string());
  const auto locations = Locations::Make(false);
  try {
    locations.AuthPath();
    FAIL() << "expected a failure";
  } catch (const IoError& e) {
    EXPECT_EQ(e.GetMessage(), "utils: Failed to create data directory");
    EXPECT_NE(e.GetInner(), nullptr);
  }
  // AuthPath() throws, while TempDir() returns its failure as a value.
  auto temp = locations.TempDir();
  ASSERT_FALSE(temp.has_value());
  auto error = std::dynamic_pointer_cast<const IoError>(temp.error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetMessage(), "utils: Failed to create temp directory");
}

}  // namespace
}  // namespace vpnombrix::utils
