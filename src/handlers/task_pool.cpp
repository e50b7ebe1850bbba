#include "handlers/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/system.hpp"

namespace vpnombrix::handlers {

// `mutex` guards everything; `ready` wakes workers, `idle` wakes WaitIdle.
struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable idleCv;
  std::deque<std::function<void()>> tasks;
  TaskPoolLimits limits;
  std::size_t workers = 0;
  std::size_t idleWorkers = 0;
  std::size_t running = 0;
  bool stopping = false;
};

namespace {

void workerLoop(const std::shared_ptr<TaskPool::State>& state) {
  // Handlers that saturate the processors must not starve the I/O thread, which accepts,
  // reads and answers the quick routes.
  platform::LowerThreadPriority();
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idleWorkers;
    bool woke = state->ready.wait_for(lock, state->limits.idleRetire,
                                      [&] { return state->stopping || !state->tasks.empty(); });
    --state->idleWorkers;
    if (state->tasks.empty()) {
      // Timed out or stopping with nothing to do: retire unless this worker is one of those kept.
      if (state->stopping || (!woke && state->workers > state->limits.keepIdle)) {
        --state->workers;
        return;
      }
      continue;
    }
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    ++state->running;
    lock.unlock();
    logger::Guarded("handlers: Task Panic", task);
    task = nullptr;  // Release what the task holds before counting it done.
    lock.lock();
    --state->running;
    if (state->running == 0 && state->tasks.empty()) state->idleCv.notify_all();
  }
}

}  // namespace

TaskPool::TaskPool(TaskPoolLimits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}

TaskPool::~TaskPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->ready.notify_all();
}

bool TaskPool::Post(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  const std::size_t waiting = state_->tasks.size();
  const bool needWorker = state_->idleWorkers <= waiting;
  const bool canSpawn = state_->workers < state_->limits.maxWorkers;
  if (needWorker && !canSpawn && waiting >= state_->limits.maxQueued) return false;
  state_->tasks.push_back(std::move(task));
  if (!needWorker || !canSpawn) {
    state_->ready.notify_one();
    return true;
  }
  ++state_->workers;
  lock.unlock();
  try {
    std::function<void()> loop = [state = state_] { workerLoop(state); };
    if (state_->limits.startThread) {
      state_->limits.startThread(std::move(loop));
    } else {
      std::thread(std::move(loop)).detach();
    }
    return true;
  } catch (const std::system_error& e) {
    lock.lock();
    --state_->workers;
    logger::Error("handlers: Cannot start a request task",
                  {{"error", errortypes::PlainCause(e.code())}, {"workers", state_->workers}});
    if (state_->workers > 0) return true;  // A running worker takes it in turn.
    // Nobody would ever run it: take it back (it is the newest, so the last one queued).
    state_->tasks.pop_back();
    if (state_->running == 0 && state_->tasks.empty()) state_->idleCv.notify_all();
    return false;
  }
}

std::size_t TaskPool::Workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

std::size_t TaskPool::InFlight() const {
  std::lock_guard lock(state_->mutex);
  return state_->running + state_->tasks.size();
}

bool TaskPool::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->idleCv.wait_until(
      lock, deadline, [&] { return state_->running == 0 && state_->tasks.empty(); });
}

}  // namespace vpnombrix::handlers
