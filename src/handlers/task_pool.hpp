#pragma once
// The tasks that requests run on. Every request gets a thread of its own at once: an idle
// worker when there is one, otherwise a new worker, so a handler that blocks (an OpenVPN start,
// a provider call, the wake-up wait) never delays another request. Workers that stay idle
// retire after a while, keeping a few for the next burst, so an idle service holds few threads.
//
// Workers are detached and share the pool's state, so a task that outlives its pool object
// (a handler still running when the server is destroyed) finishes safely.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vpnombrix::handlers {

class TaskPool {
 public:
  // keepIdle: workers kept however long they are idle; idleRetire: how long the others wait
  // for work before they end.
  explicit TaskPool(std::size_t keepIdle = 2,
                    std::chrono::milliseconds idleRetire = std::chrono::seconds(10));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs task on a worker of its own, starting one when none is idle. The task must not throw.
  void Post(std::function<void()> task);

  // Current number of workers (busy and idle), for diagnostics and tests.
  std::size_t Workers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide pool used by the HTTP server.
TaskPool& SharedTaskPool();

}  // namespace vpnombrix::handlers
