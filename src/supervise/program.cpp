/*
 * Runs a child process and reports its output and its end through tasks of the owner's group.
 * Launch starts the process, then Supervise spawns two readers that push lines into relay_ and an
 * exit watcher that waits for the process first and the relay second. The watcher then sets
 * ended_, which also releases a LimitTime task before its limit. The tasks share the Program by
 * shared pointer, so it outlives them.
 */
#include "supervise/program.hpp"

#include <thread>

#include "logger/logger.hpp"
#include "logger/panic.hpp"

namespace vpnombrix::supervise {
namespace {

// Runs fn when the scope ends, however it ends.
template <typename Fn>
class Finally {
 public:
  explicit Finally(Fn fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  Fn fn_;
};

}  // namespace

void Signal::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void Signal::Wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return set_; });
}

bool Signal::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns set_ as it stands at the end of the wait, so a signal set before the call gives true
  // at once.
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

errortypes::Result<std::shared_ptr<Program>> Program::Launch(
    std::shared_ptr<tasks::TaskGroup> group, Texts texts, const std::string& program,
    const std::vector<std::string>& args, const platform::ProcessOptions& options) {
  auto failedStep = platform::Child::StartStep::Launch;
  auto child = platform::Child::Start(program, args, options, &failedStep);
  if (!child) return errortypes::Fail(std::make_shared<LaunchError>(failedStep, child.error()));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Program>(new Program(std::move(group), texts, std::move(*child)));
}

Program::Program(std::shared_ptr<tasks::TaskGroup> group, Texts texts,
                 std::unique_ptr<platform::Child> child)
    : group_(std::move(group)), texts_(texts), child_(std::move(child)) {}

void Program::read(platform::Child::Stream stream) {
  const bool isStdout = stream == platform::Child::Stream::Output;
  // Runs on a throw too: without this count the relay would never be done, and the exit watcher
  // would wait forever. It comes after the error log below, so a read failure is logged before
  // onExit runs.
  Finally finished([&] { relay_.Finish(); });
  const std::error_code failure = platform::ReadLines(
      *child_, stream, kLineBuffer, [&](std::string_view line) { relay_.Push(std::string(line)); });
  if (failure) {
    auto error = texts_.readError(isStdout ? texts_.readStdout : texts_.readStderr,
                                  errortypes::PlainCause(failure));
    logger::Error(isStdout ? texts_.stdoutError : texts_.stderrError, {{"error", error}});
  }
}

void Program::Supervise(std::function<void(const std::string& line)> onLine,
                        std::function<void()> onExit) {
  auto self = shared_from_this();
  // Captures just the text pointer; holding self here would make the program own itself through
  // relay_.
  relay_.Start(std::move(onLine), [panic = texts_.panic](std::exception_ptr failure) {
    logger::LogPanic(panic, failure);
  });
  group_->Spawn(texts_.panic, [self] { self->read(platform::Child::Stream::Output); });
  group_->Spawn(texts_.panic, [self] { self->read(platform::Child::Stream::Error); });
  group_->Spawn(texts_.panic, [self, onExit = std::move(onExit)] {
    self->child_->Wait();
    self->exited_ = true;
    self->relay_.WaitDone();
    // Both are set before onExit, so the callback sees Running() false and a slow callback cannot
    // let the time limit expire.
    self->running_ = false;
    self->ended_.Set();
    onExit();
  });
}

void Program::LimitTime(std::chrono::milliseconds limit, std::function<void()> onExpiry) {
  group_->Spawn(texts_.panic, [self = shared_from_this(), limit, onExpiry = std::move(onExpiry)] {
    if (self->ended_.WaitFor(limit)) return;
    onExpiry();
  });
}

errortypes::Result<> Program::Kill() {
  if (auto error = child_->Kill()) return errortypes::Fail(errortypes::PlainCause(error));
  return {};
}

void CleanUpAfter(tasks::TaskGroup& group, const char* panic, Clock::time_point start,
                  std::chrono::milliseconds holdBack, std::function<void()> cleanUp) {
  group.Spawn(panic, [start, holdBack, cleanUp = std::move(cleanUp)] {
    // Sleeps the full holdBack, not the remainder: with 500 ms, a run that ended after 200 ms is
    // cleaned up at about 700 ms, one that ended after 600 ms at once.
    if (Clock::now() - start < holdBack) std::this_thread::sleep_for(holdBack);
    cleanUp();
  });
}

}  // namespace vpnombrix::supervise
