// The Windows process layer, driving the helper program test_child.exe.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.hpp"
#include "win/win_test_support.hpp"

namespace vpnombrix::platform {
namespace {

using wintest::ChildProgram;

TEST(RunWin, CapturesCombinedOutputAndExitStatus) {
  auto result = platform::Run(ChildProgram(), {"out-err", "3"});
  ASSERT_TRUE(result.Started()) << result.startError.message();
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.output, "out\nerr\n");
  EXPECT_EQ(result.FailureText(), "exit status 3");

  // The helper writes both lines again, but RunStdout keeps only standard output, so "err" must be
  // absent.
  auto stdoutOnly = RunStdout(ChildProgram(), {"out-err", "0"});
  ASSERT_TRUE(stdoutOnly.Succeeded());
  EXPECT_EQ(stdoutOnly.output, "out\n");
}

TEST(RunWin, TheChildReceivesEachArgumentUnchanged) {
  // Each argument strains a rule of the Windows command line: a space needs quotes, an empty
  // argument vanishes without them, and backslashes before a quote, the closing one included, must
  // be doubled. %PATH% must arrive as plain text, not expanded.
  const std::vector<std::string> args = {"a b", "", "\"quoted\"", R"(C:\dir with space\)",
                                         R"(back\\"slash)", "tab\there", "Jürgen ✓", "%PATH%"};
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), args.begin(), args.end());
  auto result = platform::Run(ChildProgram(), command);
  ASSERT_TRUE(result.Succeeded()) << result.FailureText();
  std::string expected;
  // The brackets make the boundaries visible: an empty argument shows as [], and a split or merged
  // one changes the text.
  for (const auto& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(result.output, expected);
}

TEST(RunWin, HonoursTheWorkingDirectory) {
  wintest::TempFolder dir;
  std::filesystem::create_directory(dir / L"Ünïcode folder");
  const std::string target = (dir / L"Ünïcode folder").string();
  auto result = platform::Run(ChildProgram(), {"cwd"}, {.workingDir = target});
  ASSERT_TRUE(result.Succeeded()) << result.FailureText();
  EXPECT_EQ(result.output, target);
}

TEST(RunWin, CapturesLargeOutputWithoutDeadlock) {
  // A pipe buffers far less than a million bytes, so the child blocks in its write unless Run
  // drains the output while the child is still running.
  auto result = platform::Run(ChildProgram(), {"big", "1000000"});
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(result.output.size(), 1000000u);
}

TEST(RunWin, ReportsAMissingProgram) {
  for (const std::string program : {"vpnombrix-no-such-tool", "C:\\no\\such\\tool.exe"}) {
    auto result = platform::Run(program, {"x"});
    EXPECT_FALSE(result.Started()) << program;
    EXPECT_EQ(result.startError, std::errc::no_such_file_or_directory) << program;
    EXPECT_EQ(result.exitCode, -1);
    auto child = Child::Start(program, {}, {});
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error());
  }
}

// Reads until Read reports zero bytes, the end of the stream, or an error. The error is not passed
// on: the text read so far is returned.
std::string readAll(Child& child, Child::Stream stream) {
  std::string text;
  char buffer[256];
  while (auto n = child.Read(stream, buffer, sizeof buffer)) {
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

TEST(ChildWin, KeepsOutputAndErrorApart) {
  auto started = Child::Start(ChildProgram(), {"out-err", "4"}, {});
  ASSERT_TRUE(started) << started.error().message();
  auto& child = *started;
  EXPECT_GT(child->Pid(), 0);
  std::string err;
  // Both streams are drained at once, so the child cannot block on one full pipe while the other
  // is being read. The join must come before err is compared, because the thread writes it.
  std::thread errReader([&] { err = readAll(*child, Child::Stream::Error); });
  std::string out = readAll(*child, Child::Stream::Output);
  errReader.join();
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(child->Wait(), 4);
  // A second Wait gives the same status again.
  EXPECT_EQ(child->Wait(), 4);
}

TEST(ChildWin, KillEndsALongRunningChild) {
  auto started = Child::Start(ChildProgram(), {"sleep", "60000"}, {});
  ASSERT_TRUE(started);
  auto& child = *started;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->Kill());
  // Wait reports a killed child as -1. The limit below is far shorter than the requested sleep, so
  // a child that merely ran to its end would fail it.
  EXPECT_EQ(child->Wait(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(readAll(*child, Child::Stream::Output), "");
  EXPECT_FALSE(child->Kill());  // harmless after the child was reaped
}

TEST(ChildWin, InheritsOnlyItsOwnStandardHandles) {
  // An inheritable pipe of this process that the child is not meant to get.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
  // The child must outlive the check below: its exit would close a wrongly inherited write end,
  // and the leak would go unnoticed.
  auto started = Child::Start(ChildProgram(), {"sleep", "60000"}, {});
  ASSERT_TRUE(started);
  ::CloseHandle(write);
  // With the write end closed here, the pipe is broken unless the child holds a copy.
  DWORD available = 0;
  const BOOL peeked = ::PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr);
  // Taken before CloseHandle, which may overwrite the last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(read);
  EXPECT_FALSE(peeked) << "the child inherited a handle outside its handle list";
  if (!peeked) {
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
}

TEST(StartDetachedWin, RunsTheProgramWithoutWaiting) {
  wintest::TempFolder dir;
  const auto marker = dir / L"marker";
  ASSERT_FALSE(StartDetached(ChildProgram(), {"touch", marker.string()}));
  // StartDetached gives nothing to wait on, so the marker is polled. Its content is compared
  // because a file can exist before it is written.
  EXPECT_TRUE(wintest::WaitUntil([&] { return wintest::ReadAll(marker) == "done"; }));
  EXPECT_EQ(StartDetached("vpnombrix-no-such-tool", {}), std::errc::no_such_file_or_directory);
}

TEST(LookPathWin, SearchesThePathWithTheProgramExtensions) {
  wintest::TempFolder dir;
  for (const wchar_t* name : {L"tool.exe", L"tool.cmd", L"plain"}) wintest::WriteAll(dir / name, "");
  std::filesystem::create_directory(dir / L"folder.exe");
  // The first folder does not exist and must be passed over; the second stands in quotes, which
  // are not part of its name.
  wintest::EnvOverride path("PATH", "C:\\vpnombrix-missing;\"" + dir.Path().string() + "\"");
  {
    // The order of PATHEXT decides between tool.exe and tool.cmd: .COM matches nothing, then .EXE
    // wins. With .CMD first, as below, tool.cmd wins.
    wintest::EnvOverride extensions("PATHEXT", ".COM;.EXE;.CMD");
    EXPECT_EQ(LookPath("tool"), (dir / L"tool.exe").string());
  }
  {
    wintest::EnvOverride extensions("PATHEXT", ".CMD;.EXE");
    EXPECT_EQ(LookPath("tool"), (dir / L"tool.cmd").string());
    EXPECT_EQ(LookPath("tool.exe"), (dir / L"tool.exe").string());
    // Without an extension of PATHEXT a file is no program; a folder never is.
    EXPECT_FALSE(LookPath("plain"));
    EXPECT_FALSE(LookPath("folder"));
    EXPECT_FALSE(LookPath("folder.exe"));
  }
  // A name with a slash or backslash comes back as given, without a search: neither file is
  // created here.
  EXPECT_EQ(LookPath(".\\relative\\tool"), ".\\relative\\tool");
  EXPECT_EQ(LookPath("C:/x/tool.exe"), "C:/x/tool.exe");
  EXPECT_FALSE(LookPath("vpnombrix-no-such-tool"));
}

TEST(LookPathWin, NeverFindsAProgramInTheCurrentFolderOnly) {
  wintest::TempFolder dir;
  wintest::WriteAll(dir / L"planted.exe", "");
  wchar_t previous[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(::SetCurrentDirectoryW(dir.Path().c_str()));
  // Both calls must run while the folder is current. It is left again before dir is destroyed,
  // since Windows does not remove a folder that is a process's current one.
  const auto found = LookPath("planted");
  const auto run = platform::Run("planted", {});
  ::SetCurrentDirectoryW(previous);
  EXPECT_FALSE(found);
  EXPECT_EQ(run.startError, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace vpnombrix::platform
