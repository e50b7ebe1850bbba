#include "handlers/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vpnombrix::handlers {

struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  std::size_t workers = 0;
  std::size_t idle = 0;
  std::size_t keepIdle = 0;
  std::chrono::milliseconds idleRetire{0};
  bool stopping = false;
};

namespace {

void workerLoop(const std::shared_ptr<TaskPool::State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    bool woke = state->ready.wait_for(lock, state->idleRetire,
                                      [&] { return state->stopping || !state->tasks.empty(); });
    --state->idle;
    if (state->tasks.empty()) {
      // Timed out or stopping with nothing to do: retire unless this worker is one of those kept.
      if (state->stopping || (!woke && state->workers > state->keepIdle)) {
        --state->workers;
        return;
      }
      continue;
    }
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // Release what the task holds before waiting for the next one.
    lock.lock();
  }
}

}  // namespace

TaskPool::TaskPool(std::size_t keepIdle, std::chrono::milliseconds idleRetire)
    : state_(std::make_shared<State>()) {
  state_->keepIdle = keepIdle;
  state_->idleRetire = idleRetire;
}

TaskPool::~TaskPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->ready.notify_all();
}

void TaskPool::Post(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    // Each queued task needs a worker of its own; idle workers take queued tasks first.
    if (state_->idle < state_->tasks.size()) {
      ++state_->workers;
      spawn = true;
    } else {
      state_->ready.notify_one();
    }
  }
  if (spawn) std::thread([state = state_] { workerLoop(state); }).detach();
}

std::size_t TaskPool::Workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

TaskPool& SharedTaskPool() {
  // Never destroyed: request tasks may still run while the process ends.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

}  // namespace vpnombrix::handlers
