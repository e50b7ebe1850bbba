// A supervised program with the fake tool as the child (printing scripted lines on its two
// streams, then exiting or waiting to be killed): the readers and the pump that hand every line
// on, the exit watcher, the time-limit watcher, launch failures and the delayed clean-up.
#include "supervise/program.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "support/named_case.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::supervise {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vpnombrix::testing::WaitUntil;
using Strings = std::vector<std::string>;

const Texts kTexts{.panic = "test: Panic",
                   .readStdout = "test: Failed to read stdout",
                   .readStderr = "test: Failed to read stderr",
                   .stdoutError = "test: Stdout error",
                   .stderrError = "test: Stderr error",
                   .readError = MakeError<errortypes::ReadError>};

class ProgramTest : public ::testing::Test {
 protected:
  ~ProgramTest() override {
    for (const auto& program : programs_) (void)program->Kill();
    EXPECT_TRUE(tasks_->Wait(20s));
  }

  // Launches the fake tool playing lines, then exiting (or, with hang, waiting to be killed).
  std::shared_ptr<Program> Launch(json lines, bool hang) {
    const auto program = tools_.Install("child");
    tools_.Script("child", {{"lines", std::move(lines)}, {"hang", hang}});
    auto launched = Program::Launch(tasks_, kTexts, program.string(), {}, {});
    EXPECT_TRUE(launched);
    if (!launched) return nullptr;
    programs_.push_back(*launched);
    return *launched;
  }
  // Supervises program, collecting its lines; onLine runs before a line is recorded.
  void Supervise(const std::shared_ptr<Program>& program,
                 std::function<void(const std::string&)> onLine = {}) {
    program->Supervise(
        [this, onLine = std::move(onLine)](const std::string& line) {
          if (onLine) onLine(line);
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        },
        [this, program] {
          std::lock_guard lock(mutex_);
          exits_.push_back({lines_.size(), program->Running(), program->Exited()});
        });
  }
  Strings Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<long long> Pids() const {
    std::vector<long long> pids;
    for (const auto& call : tools_.Calls()) pids.push_back(call.pid);
    return pids;
  }

  // What the exit watcher saw when it handed the exit on.
  struct Exit {
    std::size_t linesBefore;
    bool running;
    bool exited;
  };
  std::vector<Exit> Exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }

  vpnombrix::testing::FakeTools tools_;
  std::shared_ptr<tasks::TaskGroup> tasks_ = tasks::TaskGroup::Make();
  std::vector<std::shared_ptr<Program>> programs_;
  std::mutex mutex_;
  Strings lines_;
  std::vector<Exit> exits_;
};

TEST_F(ProgramTest, ReadersSplitLongLinesDropEmptyOnesAndKeepOrder) {
  json lines = json::array();
  lines.push_back({{"stdout", std::string(5000, 'x') + "\r\n\n\r\n"}});
  for (int i = 0; i < 300; ++i) lines.push_back({{"stdout", fmt::format("line {}\n", i)}});
  lines.push_back({{"stderr", "on stderr\n"}, {"after_ms", 50}});
  lines.push_back({{"stdout", "no line feed at the end"}});
  auto program = Launch(lines, false);
  ASSERT_TRUE(program);
  Supervise(program);
  ASSERT_TRUE(WaitUntil([&] { return !program->Running(); }));
  ASSERT_TRUE(tasks_->Wait(10s));
  Strings expected{std::string(4096, 'x'), std::string(904, 'x')};
  for (int i = 0; i < 300; ++i) expected.push_back(fmt::format("line {}", i));
  expected.push_back("no line feed at the end");
  // The two streams are read apart: standard error's line may come anywhere between.
  auto outputs = Lines();
  auto fromStderr = std::find(outputs.begin(), outputs.end(), "on stderr");
  ASSERT_NE(fromStderr, outputs.end());
  outputs.erase(fromStderr);
  EXPECT_TRUE(outputs == expected) << outputs.size() << " lines";
}

TEST_F(ProgramTest, StandardErrorOutlivingStandardOutputLosesNoLine) {
#ifdef _WIN32
  GTEST_SKIP() << "needs the child to end while nobody reads its 14 kB burst on standard error: "
                  "under Wine the child did not end within 10 s, its pipe full";
#endif
  std::string burst;
  Strings expected;
  for (int i = 0; i < 1000; ++i) {
    burst += fmt::format("on stderr {}\n", i);
    expected.push_back(fmt::format("on stderr {}", i));
  }
  auto program = Launch(json::array({{{"stderr", burst}}}), false);
  ASSERT_TRUE(program);
  // The pump is held at its first line until the process has ended. Standard output's end then
  // comes while most of standard error's lines still wait behind the full queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Supervise(program, [released](const std::string&) { released.wait(); });
  const bool launched = WaitUntil([&] { return Pids().size() == 1u; });
  const bool ended =
      launched && WaitUntil([&] { return vpnombrix::testing::ProcessGone(Pids()[0]); });
  // Gives the standard-output reader time to reach its end; nothing depends on it but the
  // chance of meeting the fault.
  std::this_thread::sleep_for(100ms);
  release.set_value();
  ASSERT_TRUE(launched);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WaitUntil([&] { return !program->Running(); }, 30s));
  ASSERT_TRUE(tasks_->Wait(10s));
  auto outputs = Lines();
  EXPECT_TRUE(outputs == expected) << outputs.size() << " lines";
}

TEST_F(ProgramTest, TheExitIsHandedOnOnceAfterTheLastLine) {
  json lines = json::array();
  for (int i = 0; i < 250; ++i) {
    lines.push_back({{i % 2 == 0 ? "stdout" : "stderr", fmt::format("line {}\n", i)}});
  }
  auto program = Launch(lines, false);
  ASSERT_TRUE(program);
  EXPECT_TRUE(program->Running());
  Supervise(program);
  ASSERT_TRUE(WaitUntil([&] { return !Exits().empty(); }));
  ASSERT_TRUE(tasks_->Wait(10s));
  auto exits = Exits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].linesBefore, 250u);
  EXPECT_FALSE(exits[0].running);
  EXPECT_TRUE(exits[0].exited);
  // An ended process is harmless to kill.
  EXPECT_TRUE(program->Kill().has_value());
}

TEST_F(ProgramTest, AKilledProgramEndsItsRun) {
  auto program = Launch(json::array({{{"stdout", "up\n"}}}), true);
  ASSERT_TRUE(program);
  Supervise(program);
  ASSERT_TRUE(WaitUntil([&] { return Lines() == Strings{"up"}; }));
  EXPECT_TRUE(program->Running());
  EXPECT_FALSE(program->Exited());
  EXPECT_TRUE(program->Kill().has_value());
  ASSERT_TRUE(tasks_->Wait(10s));
  ASSERT_EQ(Exits().size(), 1u);
  EXPECT_TRUE(program->Exited());
  EXPECT_FALSE(program->Running());
}

// The time limit: the owner's rule runs only for a run whose exit has not been handled in time.
struct TimeLimitCase : vpnombrix::testing::NamedCase<TimeLimitCase> {
  bool hang;
  std::chrono::milliseconds limit;
  bool expires;
};

class TimeLimit : public ProgramTest, public ::testing::WithParamInterface<TimeLimitCase> {};

TEST_P(TimeLimit, CallsTheOwnerOnlyWhenTheRunOutlastsIt) {
  const auto& c = GetParam();
  auto program = Launch(json::array(), c.hang);
  ASSERT_TRUE(program);
  Supervise(program);
  std::atomic<int> expired{0};
  program->LimitTime(c.limit, [&, program] {
    ++expired;
    (void)program->Kill();
  });
  // A watcher whose run has ended leaves at once, long before its limit.
  ASSERT_TRUE(tasks_->Wait(20s));
  EXPECT_EQ(expired.load(), c.expires ? 1 : 0);
  EXPECT_EQ(Exits().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeLimit,
                         ::testing::Values(TimeLimitCase{{"HangingRunExpires"}, true, 100ms, true},
                                           TimeLimitCase{
                                               {"EndedRunLeavesEarly"}, false, 60s, false}),
                         vpnombrix::testing::CaseName);

TEST_F(ProgramTest, ALaunchFailureNamesItsStep) {
  auto launched = Program::Launch(tasks_, kTexts, (tools_.Dir() / "missing").string(), {}, {});
  ASSERT_FALSE(launched);
  const auto& failure = LaunchError::Of(launched.error());
  EXPECT_EQ(failure.Step(), platform::Child::StartStep::Launch);
  EXPECT_TRUE(failure.Code());
  EXPECT_EQ(tasks_->Running(), 0);
}

TEST(CleanUpAfter, HoldsBackOnlyAnEndTooCloseToItsStart) {
  auto tasks = tasks::TaskGroup::Make();
  // A run that began just now: the clean-up sleeps the whole hold-back first.
  std::promise<Clock::time_point> ranAt;
  const auto called = Clock::now();
  CleanUpAfter(*tasks, "test: Panic", called, 200ms, [&] { ranAt.set_value(Clock::now()); });
  auto ran = ranAt.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_GE(ran.get() - called, 200ms);
  // A run that began long ago: no hold-back (one of a minute would outlast the wait).
  std::atomic<bool> cleaned{false};
  CleanUpAfter(*tasks, "test: Panic", Clock::now() - 1h, 60s, [&] { cleaned = true; });
  ASSERT_TRUE(tasks->Wait(10s));
  EXPECT_TRUE(cleaned);
}

}  // namespace
}  // namespace vpnombrix::supervise
