#include "logger/logger.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/test_support.hpp"

namespace vpnombrix::logger {
namespace {

// A one-shot signal between threads.
class Signal {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [this] { return set_; });
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A cause whose text tells when someone renders it.
class WatchedCause : public std::exception {
 public:
  explicit WatchedCause(Signal& rendered) : rendered_(rendered) {}
  const char* what() const noexcept override {
    rendered_.Set();
    return "watched cause";
  }

 private:
  Signal& rendered_;
};

// Holds the logger inside its hooks while the entry "hold" is being handled.
class HoldingHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::Info, Level::Error}; }
  void Fire(const Entry& entry) override {
    if (entry.message != "hold") return;
    entered.Set();
    release.Wait();
  }
  Signal entered;
  Signal release;
};

// Renders every entry's fields, as the file's hook does.
class RenderingHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::Info, Level::Error}; }
  void Fire(const Entry& entry) override {
    for (const auto& field : entry.fields) texts.push_back(field.value.PlainText());
  }
  std::vector<std::string> texts;
};

class Logger : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearHooks();
    SetOutput(nullptr);
    SetLevel(Level::Debug);
  }
  void TearDown() override {
    ClearHooks();
    SetOutput(stderr);
  }
};

// An error's full text (its stack resolved to names and lines) is costly; it is worked out by
// the logging thread before the logger's lock, so other threads' lines do not wait for it.
TEST_F(Logger, AnErrorIsRenderedBeforeTheLoggersLock) {
  auto holder = std::make_shared<HoldingHook>();
  auto renderer = std::make_shared<RenderingHook>();
  AddHook(holder);
  AddHook(renderer);
  std::thread holding([] { Info("hold"); });
  ASSERT_TRUE(holder->entered.WaitFor(std::chrono::seconds(10)));

  Signal rendered;
  auto error = std::make_shared<errortypes::WriteError>("logger test: failure",
                                                        std::make_shared<WatchedCause>(rendered));
  std::thread logging([&] { Error("handlers: Handler error", {{"error", error}}); });
  // The lock is held by "hold" the whole time, so the text can only come from before it.
  EXPECT_TRUE(rendered.WaitFor(std::chrono::seconds(10)));
  holder->release.Set();
  holding.join();
  logging.join();

  ASSERT_EQ(renderer->texts.size(), 1u);
  EXPECT_EQ(renderer->texts[0], error->Error());
  EXPECT_TRUE(renderer->texts[0].starts_with(
      "logger test: failure\nwatched cause\nORIGINAL STACK TRACE:\n"));
}

// Collects the messages of every level.
class CollectingHook : public Hook {
 public:
  std::vector<Level> Levels() const override {
    return {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info, Level::Debug};
  }
  void Fire(const Entry& entry) override { messages.push_back(entry.message); }
  std::vector<std::string> messages;
};

// A mute drops what its own thread logs while it lives, at every level, nested or not, and
// leaves other threads' lines alone.
TEST_F(Logger, AThreadMuteDropsOnlyItsOwnThreadsLinesWhileItLives) {
  auto hook = std::make_shared<CollectingHook>();
  AddHook(hook);
  Info("before");
  {
    ThreadMute mute;
    Error("muted error");
    {
      ThreadMute nested;
      Debug("muted nested");
    }
    Warning("still muted");
    std::thread other([] { Info("other thread"); });
    other.join();
  }
  Info("after");
  EXPECT_EQ(hook->messages, (std::vector<std::string>{"before", "other thread", "after"}));
}

class QuietHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::Info}; }
  void Fire(const Entry&) override {}
};

// Detached tasks may still log while the process ends, after the objects that were made before
// the logger's first use have been destroyed. A call made at exit, registered before the
// logger's first use, comes after all of those: the logger must still be whole then.
TEST(LoggerDeathTest, LoggingWhileTheProcessEndsFindsTheLoggerWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the logger is not made yet
  EXPECT_EXIT(
      {
        std::atexit([] { Info("task: still working", {{"n", 1}}); });
        SetOutput(nullptr);
        AddHook(std::make_shared<QuietHook>());
        Info("task: started");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vpnombrix::logger
