#pragma once
// The tasks that requests run on: a bounded set of worker threads and a bounded queue. A task
// gets an idle worker, else a new worker while fewer than maxWorkers exist, else waits in the
// queue; past the queue it is refused, so the caller can answer "busy" instead of exhausting
// the address space of a 32-bit process. Workers that stay idle retire after a while, keeping a
// few for the next burst.
//
// Tasks run in lanes. A lane may have only so many tasks running at once; the lane's further
// tasks wait, holding no worker, until one of its own finishes, and past the lane's waiting
// limit they are refused. So a group of requests that all wait on the same stalled peer or lock
// holds at most its lane's workers, and when the lanes' running limits add up to no more than
// maxWorkers, no lane ever waits for a worker that another lane holds.
//
// Workers are detached and share the pool's state, so a task that outlives its pool object (a
// handler still running when the server is destroyed) finishes safely. The pool counts queued and
// running tasks, so that shutdown can wait for them with a deadline; given the service's task
// group, each worker also counts in it from its start until it has let go of everything, so that
// the group's owner can wait for the workers themselves once the pool is stopped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "tasks/task_group.hpp"

namespace vpnombrix::http {

struct LaneLimits {
  // Tasks of the lane running (or handed to a worker) at once at most; 0 counts as 1.
  std::size_t running = 8;
  // Tasks of the lane waiting for one of those places at most; past it a task is refused.
  std::size_t waiting = 64;
};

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
  // The lanes, by index. Empty means one lane without limits of its own: every task then
  // competes for the workers and the queue alone.
  std::vector<LaneLimits> lanes;
  // The group every worker counts in (an Enter token for the worker's whole life); none: the
  // workers are counted by the pool alone.
  std::shared_ptr<tasks::TaskGroup> group;
};

class TaskPool {
 public:
  explicit TaskPool(TaskPoolLimits limits = {});
  // Stops the pool.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues task for a worker in the given lane (a lane beyond the list counts as lane 0). False
  // when the lane is full, when the pool is full, or when no worker exists and none can be
  // started; the task is then dropped unrun. A task that throws is logged as
  // "handlers: Task Panic" and the worker goes on.
  [[nodiscard]] bool Post(std::function<void()> task, std::size_t lane = 0);

  // Current number of workers (busy and idle).
  std::size_t Workers() const;
  // Tasks waiting or running.
  std::size_t InFlight() const;
  // Tasks of a lane that are running or handed to a worker, and those that wait for a place.
  std::size_t Running(std::size_t lane) const;
  std::size_t Waiting(std::size_t lane) const;
  // Waits until no task is queued or running, or the deadline passes; true when none is left.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) const;
  // Lets every worker end once the tasks queued and waiting have run, the kept ones too. A task
  // posted later still runs, on a worker that ends after it.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vpnombrix::http
