/*
 * Exercises process starting with real programs, mostly short sh scripts whose output and exit
 * status are known. Run and RunStdout wait for the program and return its result, Child gives
 * separate streams that the test reads itself before waiting, and StartDetached leaves only a file
 * to look for. The last test covers directories and environment variables, which it sets for
 * itself.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/system.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::platform {
namespace {

using vpnombrix::testing::TempDir;

TEST(Run, CapturesCombinedOutputAndExitStatus) {
  // Both echoes go into one text in the order they ran. Status 3 still counts as started, but not
  // as succeeded.
  auto result = platform::Run("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(result.Started());
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.output, "out\nerr\n");
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.FailureText(), "exit status 3");
}

TEST(Run, StdoutVariantLeavesStandardErrorOut) {
  auto result = RunStdout("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(result.output, "out\n");
}

TEST(Run, ReportsAStartFailureForAMissingProgram) {
  auto result = platform::Run("vpnombrix-no-such-tool", {"x"});
  EXPECT_FALSE(result.Started());
  // No exit status exists when nothing was started, so the code stays -1 and the reason is in the
  // failure text.
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_FALSE(result.FailureText().empty());
}

TEST(Run, PassesArgumentsUnchangedAndHonoursTheWorkingDirectory) {
  TempDir dir;
  // The second "sh" becomes $0, so "$@" holds just the last three arguments. printf repeats its
  // format for each of them, giving [a b][][*]: the blank, the empty argument and the star all
  // arrive untouched.
  auto result = platform::Run("sh", {"-c", "pwd; printf '[%s]' \"$@\"", "sh", "a b", "", "*"},
                              {.workingDir = dir.Path().string()});
  ASSERT_TRUE(result.Succeeded());
  // The shell reports its directory with symbolic links resolved, so the temporary path is
  // resolved too before comparing.
  EXPECT_EQ(result.output, std::filesystem::canonical(dir.Path()).string() + "\n[a b][][*]");
}

TEST(Run, CapturesLargeOutputWithoutDeadlock) {
  // One million bytes is more than a pipe holds by default, so the child can only finish if its
  // output is read while it runs.
  auto result = platform::Run("sh", {"-c", "head -c 1000000 /dev/zero"});
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(result.output.size(), 1000000u);
}

TEST(LookPath, FindsProgramsOnThePathAndKeepsExplicitPaths) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  // A name with a slash comes back as it is instead of being searched for on the path.
  EXPECT_EQ(LookPath("./relative/tool"), "./relative/tool");
  EXPECT_FALSE(LookPath("vpnombrix-no-such-tool").has_value());
}

// Reads one stream until a read gives zero bytes, which is its end. A failed read also ends the
// loop, and the text gathered so far is returned.
std::string ReadAll(Child& child, Child::Stream stream) {
  std::string text;
  char buffer[256];
  while (auto n = child.Read(stream, buffer, sizeof buffer)) {
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

TEST(Child, KeepsOutputAndErrorApart) {
  auto started = Child::Start("sh", {"-c", "echo out; echo err >&2; exit 4"}, {});
  ASSERT_TRUE(started) << started.error().message();
  auto& child = *started;
  std::string err;
  // The error stream gets its own thread so that neither pipe can fill up while the other is being
  // read. The join must come before err is looked at.
  std::thread errReader([&] { err = ReadAll(*child, Child::Stream::Error); });
  std::string out = ReadAll(*child, Child::Stream::Output);
  errReader.join();
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(child->Wait(), 4);
  EXPECT_EQ(child->Wait(), 4);  // waiting again gives the same status
}

TEST(Child, KillEndsALongRunningChild) {
  auto started = Child::Start("sleep", {"60"}, {});
  ASSERT_TRUE(started);
  auto& child = *started;
  EXPECT_FALSE(child->Kill());
  // A killed child has no exit code of its own, so the status is -1.
  EXPECT_EQ(child->Wait(), -1);
  EXPECT_EQ(ReadAll(*child, Child::Stream::Output), "");
  EXPECT_FALSE(child->Kill());  // harmless after the child was reaped
}

TEST(Child, StartFailureIsReported) {
  auto child = Child::Start("vpnombrix-no-such-tool", {}, {});
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error());
}

TEST(StartDetached, RunsTheProgramWithoutWaiting) {
  TempDir dir;
  auto marker = dir / "marker";
  // The marker's path is passed as $0. A false result means no error; the file appears only after
  // the call has returned, so the test polls for it.
  ASSERT_FALSE(StartDetached("sh", {"-c", "sleep 0.1; echo done > \"$0\"", marker.string()}));
  EXPECT_TRUE(vpnombrix::testing::WaitUntil(
      [&] { return vpnombrix::testing::ReadFile(marker) == "done\n"; }));
  EXPECT_TRUE(StartDetached("vpnombrix-no-such-tool", {}));
}

TEST(System, DirectoriesAndEnvironment) {
  EXPECT_TRUE(ExecutableDir().is_absolute());
  EXPECT_TRUE(std::filesystem::exists(ExecutableDir() / "platform_test"));
  {
    vpnombrix::testing::ScopedEnv machine("VPNOMBRIX_MACHINE_DIR", "/tmp/machine-x");
    vpnombrix::testing::ScopedEnv tmp("TMPDIR", "/tmp/tmp-x");
    EXPECT_EQ(MachineDir(), "/tmp/machine-x");
    EXPECT_EQ(platform::TempDir(), "/tmp/tmp-x");
  }
  {
    // An empty variable counts as not set, so the default directory is used.
    vpnombrix::testing::ScopedEnv machine("VPNOMBRIX_MACHINE_DIR", "");
    EXPECT_EQ(MachineDir(), "/var/lib/vpnombrix");
  }
  SetEnv("VPNOMBRIX_TEST_VAR", "v");
  EXPECT_EQ(GetEnv("VPNOMBRIX_TEST_VAR"), "v");
  UnsetEnv("VPNOMBRIX_TEST_VAR");
  EXPECT_FALSE(GetEnv("VPNOMBRIX_TEST_VAR").has_value());
  EXPECT_EQ(GetEnvOr("VPNOMBRIX_TEST_VAR", "fallback"), "fallback");
}

}  // namespace
}  // namespace vpnombrix::platform
