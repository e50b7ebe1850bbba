#pragma once
// The one owner of the service's background tasks: request tasks, profile and Tor tasks,
// transfers to the provider, the self-test and the DNS re-flush all start through a group and are
// counted in it until they end, so that the shutdown can wait for every one of them.
//
// A task's thread has not ended when its task returns: what the thread keeps in thread-local
// storage (OpenSSL's error queue and random generators, made by any event's identifier or any
// TLS transfer) is freed only as the thread exits. So the group keeps the threads it starts and
// joins each one once its task has counted out: a Wait that returns true has seen every thread
// of the group end, and nothing of theirs is left to be freed while the process exits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vpnombrix::tasks {

// Always owned by a shared pointer (Make): every task holds the group, so that a task still
// running after a shutdown has given up waiting never counts out into a destroyed group.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<TaskGroup> Make() { return std::shared_ptr<TaskGroup>(new TaskGroup()); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Every task holds the group until it has counted out, so this runs once none is left: it
  // joins the threads not joined yet, all but its own when the last task to let go of the group
  // was one of them (that thread is let go of, its task already done).
  ~TaskGroup();

  // Runs task on a thread of its own, counted until it has returned, under the failure handler
  // named panicMessage (a failure is logged and ends only the task). The thread lets go of the
  // task (and everything it captured) before it counts itself out, so that whoever waits holds
  // the last references; the thread itself is joined by a later Spawn or Wait. Throws
  // std::system_error when no thread can be started; nothing is counted then.
  void Spawn(const char* panicMessage, std::function<void()> task);

  // Counts a task that runs on a thread its owner manages (the request pool's workers), for as
  // long as the returned token lives.
  class Token {
   public:
    Token() = default;
    explicit Token(std::shared_ptr<TaskGroup> group) : group_(std::move(group)) {}
    Token(Token&& other) noexcept = default;
    Token& operator=(Token&& other) noexcept {
      if (this != &other) {
        reset();
        group_ = std::move(other.group_);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { reset(); }
    void reset() {
      if (auto group = std::move(group_)) group->end();
    }

   private:
    std::shared_ptr<TaskGroup> group_;
  };
  Token Enter() {
    begin();
    return Token(shared_from_this());
  }

  // Asks every task that looks (Stopping) to end; nothing is interrupted.
  void RequestStop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  bool Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  // Sleeps for wait, or less when a stop is requested first; false when it was.
  bool SleepUnlessStopping(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, wait, [&] { return stopping_; });
  }

  // Waits until no counted task is running and every thread of a Spawn has ended (joined);
  // false when some still run at deadline. The threads of the tasks that have counted out are
  // joined either way.
  bool Wait(Clock::time_point deadline);
  bool Wait(std::chrono::milliseconds wait) { return Wait(Clock::now() + wait); }

  int Running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  TaskGroup() = default;

  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void end() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) changed_.notify_all();
  }
  // The last step of a Spawn's thread: its task has let go of everything, the thread is
  // counted out and marked for joining.
  void finished(std::uint64_t id);
  // Joins the threads of the Spawns that have finished, without holding lock (on mutex_)
  // meanwhile; counted in joining_ until they are joined.
  void joinFinished(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int running_ = 0;
  bool stopping_ = false;
  // The threads of Spawn not taken for joining yet, by number (stored before the thread can
  // finish: Spawn holds mutex_ while it starts one), the numbers of those whose task has counted
  // out, and how many threads are being joined outside the lock.
  std::uint64_t nextThread_ = 0;
  std::unordered_map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  int joining_ = 0;
};

}  // namespace vpnombrix::tasks
