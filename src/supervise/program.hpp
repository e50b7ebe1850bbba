#pragma once
// A supervised child program (OpenVPN of a profile's run, Tor): its process, the two readers
// of its standard output and standard error, which hand each line to its owner through a
// bounded relay (on the thread that read it), the exit watcher, the time-limit watcher, and the
// delayed clean-up after a run. The owner keeps only its own rules: what a line means, what an
// exit or an expired time limit does, and when to stop.
//
// Every task runs in the owner's task group, under the owner's failure handler. A task holds
// the program (and what its callbacks capture) by shared pointer and lets go of it before it
// counts itself out. The program holds no callback itself, so an owner that holds its program
// is never held by it.
//
// Lines reach the callback one at a time, in order per stream; the exit is handed on only once
// both readers have finished and every line they read has been handed on, so a line that
// standard error still has to push past a full queue is never cut off by the end of standard
// output.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "platform/process.hpp"
#include "supervise/line_relay.hpp"
#include "tasks/task_group.hpp"

namespace vpnombrix::supervise {

using Clock = std::chrono::steady_clock;

// The readers hand on lines of at most this many bytes; a longer line arrives in pieces.
inline constexpr std::size_t kLineBuffer = 4096;
// Lines a reader queues while the other hands lines on; beyond that it waits.
inline constexpr std::size_t kQueueCapacity = 100;

// The owner's texts: the failure handler of every task, and what a failed read of each stream
// is reported as (the error's message, its kind, and the log line that carries it).
struct Texts {
  const char* panic;
  const char* readStdout;
  const char* readStderr;
  const char* stdoutError;
  const char* stderrError;
  errortypes::ErrorPtr (*readError)(std::string message, errortypes::ErrorPtr cause);
};

// Makes an error of the owner's kind (for Texts::readError).
template <typename Kind>
errortypes::ErrorPtr MakeError(std::string message, errortypes::ErrorPtr cause) {
  return std::make_shared<Kind>(std::move(message), std::move(cause));
}

// A one-shot signal.
class Signal {
 public:
  void Set();
  void Wait();
  // Whether the signal came within timeout.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Why a launch failed: the step (a stream's pipe, or the launch itself) and the system error,
// whose text is the message.
class LaunchError : public errortypes::StackError {
 public:
  LaunchError(platform::Child::StartStep step, std::error_code code)
      : StackError(code.message()), step_(step), code_(code) {}

  platform::Child::StartStep Step() const { return step_; }
  const std::error_code& Code() const { return code_; }

  // The launch failure that a failed Launch carries as its error.
  static const LaunchError& Of(const errortypes::ErrorPtr& error) {
    return dynamic_cast<const LaunchError&>(*error);
  }

 private:
  platform::Child::StartStep step_;
  std::error_code code_;
};

class Program : public std::enable_shared_from_this<Program> {
 public:
  // Launches program with args (in options.workingDir, without a console window). The program
  // runs from here on, but nothing reads it until Supervise. A failure's error is a LaunchError.
  [[nodiscard]] static errortypes::Result<std::shared_ptr<Program>> Launch(
      std::shared_ptr<tasks::TaskGroup> group, Texts texts, const std::string& program,
      const std::vector<std::string>& args, const platform::ProcessOptions& options);

  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the run's tasks: the two readers, which hand every line to onLine, and the exit
  // watcher, which waits for the end of the process and for its last line to be handed on,
  // marks the program no longer running and calls onExit. A fault in onLine is logged with the
  // failure handler's message; the readers then drain their streams and drop the lines. Called
  // once. Throws std::system_error when a task cannot be started.
  void Supervise(std::function<void(const std::string& line)> onLine, std::function<void()> onExit);
  // Starts the time-limit watcher: when the exit watcher has not finished within limit,
  // onExpiry runs (the owner decides whether the run is to be ended).
  void LimitTime(std::chrono::milliseconds limit, std::function<void()> onExpiry);

  // Ends the process by force; harmless once it has ended. Never waits for it. A failure's
  // message is the system error text.
  errortypes::Result<> Kill();
  // From the launch until the exit watcher has seen the process end and its last line handed
  // on.
  bool Running() const { return running_; }
  // The process has ended and been reaped: it can no longer be killed.
  bool Exited() const { return exited_; }

 private:
  Program(std::shared_ptr<tasks::TaskGroup> group, Texts texts,
          std::unique_ptr<platform::Child> child);

  void read(platform::Child::Stream stream);

  const std::shared_ptr<tasks::TaskGroup> group_;
  const Texts texts_;
  const std::unique_ptr<platform::Child> child_;

  std::atomic<bool> running_{true};
  std::atomic<bool> exited_{false};
  // From the two readers to the owner.
  LineRelay relay_{kQueueCapacity, /*readers=*/2};
  // The exit watcher has finished its part (the time-limit watcher's early end).
  Signal ended_;
};

// Runs cleanUp as a task of group under the failure handler panic, and returns at once. A
// clean-up less than holdBack after start (when the run began) first sleeps holdBack, so that
// an end is never announced right on the heels of the start.
void CleanUpAfter(tasks::TaskGroup& group, const char* panic, Clock::time_point start,
                  std::chrono::milliseconds holdBack, std::function<void()> cleanUp);

}  // namespace vpnombrix::supervise
