#include "errortypes/errortypes.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#undef GetMessage  // winuser.h's macro would rename the errors' GetMessage
#endif

#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "auth/auth.hpp"

namespace vpnombrix::errortypes {
namespace {

#ifdef _WIN32
// The Windows build names only exported functions, and the test program exports none: its stacks
// hold addresses without names.
constexpr const char* kUnnamedStacks =
    "the Windows build names only exported functions: its stacks hold addresses without names";
#endif

// Kept out of line so the recorded stack names it.
[[gnu::noinline]] std::shared_ptr<WriteError> MakeInnerError() {
  return std::make_shared<WriteError>("inner failure", PlainCause("disk full"));
}

TEST(ErrorFamily, FullTextChainsMessagesThenTheInnermostStack) {
  auto inner = MakeInnerError();
  ReadError outer("outer failure", inner);

  const std::string text = outer.Error();
  const std::string head = "outer failure\ninner failure\ndisk full\nORIGINAL STACK TRACE:\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(head.size()), inner->GetStack());
#ifdef _WIN32
  std::cout << "[   NOTE   ] the stack's function names are not checked: " << kUnnamedStacks
            << "\n";
#else
  EXPECT_NE(inner->GetStack().find("MakeInnerError"), std::string::npos);
#endif
  EXPECT_STREQ(outer.what(), text.c_str());

  EXPECT_EQ(outer.GetMessage(), "outer failure");
  EXPECT_EQ(outer.GetInner(), inner);
  EXPECT_EQ(ErrorText(outer), text);
}

TEST(ErrorFamily, WithoutCauseTheStackIsItsOwn) {
  UnknownError error("utils: Random generate error");
  EXPECT_EQ(error.Error(),
            "utils: Random generate error\nORIGINAL STACK TRACE:\n" + error.GetStack());
  EXPECT_EQ(error.GetInner(), nullptr);
}

TEST(ErrorFamily, StackTextAddressesAndFramesAgree) {
#ifdef _WIN32
  GTEST_SKIP() << kUnnamedStacks;
#endif
  auto error = MakeInnerError();
  auto frames = error->StackFrames();
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), 200u);

  // "0x..." per frame, separated by single blanks.
  std::string addrs = error->StackAddrs();
  EXPECT_TRUE(std::regex_match(addrs, std::regex("0x[0-9a-f]+( 0x[0-9a-f]+)*")));
  std::size_t count = 1 + static_cast<std::size_t>(std::count(addrs.begin(), addrs.end(), ' '));
  EXPECT_EQ(count, frames.size());

  // Two lines per frame: the function, then a tab, file:line and +0x offset (file and line are
  // never known: only the whole debug information would tell them).
  std::string stack = error->GetStack();
  std::regex frame("[^\n]+\n\t[^\n]*:[0-9]+ \\+0x[0-9a-f]+\n");
  std::size_t frameCount = std::distance(std::sregex_iterator(stack.begin(), stack.end(), frame),
                                         std::sregex_iterator());
  EXPECT_EQ(frameCount, frames.size());
  // The creating function is among the first frames (after the allocation's own frames).
  auto creator = std::find_if(frames.begin(), frames.end(), [](const StackFrame& f) {
    return f.function.find("MakeInnerError") != std::string::npos;
  });
  ASSERT_NE(creator, frames.end());
  EXPECT_LT(creator - frames.begin(), 16);
  EXPECT_EQ(creator->file, "");
  EXPECT_EQ(creator->line, 0u);
  EXPECT_TRUE(std::regex_search(
      stack, std::regex("(^|\n)[^\n]*::MakeInnerError\\(\\)\n\t\\?\\?\\?:0 \\+0x[0-9a-f]+\n")))
      << stack.substr(0, 600);
}

TEST(ErrorFamily, KindsOfTheSameNameInDifferentModulesAreDistinct) {
  std::shared_ptr<const std::exception> authError =
      std::make_shared<auth::WriteError>("auth: Failed to auth key");
  std::shared_ptr<const std::exception> logError =
      std::make_shared<WriteError>("logger: Failed to open log file");

  EXPECT_TRUE(std::dynamic_pointer_cast<const auth::WriteError>(authError));
  EXPECT_FALSE(std::dynamic_pointer_cast<const WriteError>(authError));
  EXPECT_TRUE(std::dynamic_pointer_cast<const WriteError>(logError));
  EXPECT_FALSE(std::dynamic_pointer_cast<const auth::WriteError>(logError));
  // Both are members of the family.
  EXPECT_TRUE(std::dynamic_pointer_cast<const StackError>(authError));
}

TEST(ErrorFamily, CopiesThrownAndCaughtKeepTheirText) {
  try {
    throw WriteError("thrown", PlainCause(std::make_error_code(std::errc::permission_denied)));
  } catch (const StackError& caught) {
    EXPECT_EQ(caught.Error().rfind("thrown\n", 0), 0u);
    EXPECT_NE(caught.Error().find("Permission denied"), std::string::npos);
  }
}

#ifdef _WIN32
long ResidentKb() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}
#else
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}
#endif

// Naming a stack's frames reads the program's symbol table once for the whole process, so a
// thread that renders an error adds no lasting memory.
TEST(ErrorFamily, NewThreadsRenderingStacksAddNoLastingMemory) {
#ifdef _WIN32
  GTEST_SKIP() << kUnnamedStacks;
#endif
  auto error = MakeInnerError();
  ASSERT_FALSE(error->GetStack().empty());  // the process-wide work is done here, once
  const long before = ResidentKb();
  ASSERT_GT(before, 0);
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    std::thread([] {
      EXPECT_NE(MakeInnerError()->GetStack().find("MakeInnerError"), std::string::npos);
    }).join();
  }
  // A reader of the program's debug information per thread would keep tens of MB apiece.
  EXPECT_LT(ResidentKb() - before, 4 * 1024 * kThreads) << "kB before: " << before;
}

// Many threads resolving the same and different stacks at once get whole, equal answers.
TEST(ErrorFamily, ThreadsResolveStacksTogether) {
#ifdef _WIN32
  GTEST_SKIP() << kUnnamedStacks;
#endif
  auto shared = MakeInnerError();
  const std::string expected = shared->GetStack();
  std::vector<std::thread> threads;
  std::vector<std::string> stacks(4), own(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        stacks[i] = shared->GetStack();
        own[i] = MakeInnerError()->GetStack();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(stacks[i], expected);
    EXPECT_NE(own[i].find("MakeInnerError()\n\t"), std::string::npos) << own[i].substr(0, 600);
  }
}

}  // namespace
}  // namespace vpnombrix::errortypes
