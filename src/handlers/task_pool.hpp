#pragma once
// The tasks that requests run on: a bounded set of worker threads and a bounded queue. A task
// gets an idle worker, else a new worker while fewer than maxWorkers exist, else waits in the
// queue; past the queue it is refused, so the caller can answer "busy" instead of exhausting
// the address space of a 32-bit process. Workers that stay idle retire after a while, keeping a
// few for the next burst.
//
// Workers are detached and share the pool's state, so a task that outlives its pool object (a
// handler still running when the server is destroyed) finishes safely. The pool counts queued and
// running tasks, so that shutdown can wait for them with a deadline.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vpnombrix::handlers {

struct TaskPoolLimits {
  // Worker threads at most: sized for a 32-bit process (each thread reserves its stack).
  std::size_t maxWorkers = 64;
  // Tasks waiting for a worker at most. A connection has one request in flight at a time, so at
  // the server's connection limit every open connection can still have its request queued.
  std::size_t maxQueued = 1024;
  // Workers kept however long they are idle.
  std::size_t keepIdle = 2;
  // How long the other workers wait for work before they end.
  std::chrono::milliseconds idleRetire{std::chrono::seconds(10)};
  // Starts a worker thread running the given loop; empty means a detached std::thread. It
  // throws std::system_error when no thread can be made (tests stand in for that here).
  std::function<void(std::function<void()>)> startThread;
};

class TaskPool {
 public:
  explicit TaskPool(TaskPoolLimits limits = {});
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues task for a worker. False when the pool is full, or when no worker exists and none can
  // be started; the task is then dropped unrun. A task that throws is logged as
  // "handlers: Task Panic" and the worker goes on.
  [[nodiscard]] bool Post(std::function<void()> task);

  // Current number of workers (busy and idle).
  std::size_t Workers() const;
  // Tasks queued or running.
  std::size_t InFlight() const;
  // Waits until no task is queued or running, or the deadline passes; true when none is left.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vpnombrix::handlers
