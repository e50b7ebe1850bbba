#include "http/task_pool.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/system.hpp"

namespace vpnombrix::http {

namespace {

// A task handed to the workers, with the lane it counts against.
struct Queued {
  std::function<void()> task;
  std::size_t lane;
  std::uint64_t id;
};

struct Lane {
  LaneLimits limits;
  // Tasks queued for a worker or running.
  std::size_t admitted = 0;
  // Tasks waiting for admission; they hold no worker.
  std::deque<Queued> waiting;
};

}  // namespace

// `mutex` guards everything; `ready` wakes workers, `idle` wakes WaitIdle.
struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable idleCv;
  std::deque<Queued> tasks;
  std::vector<Lane> lanes;
  TaskPoolLimits limits;
  std::size_t workers = 0;
  std::size_t idleWorkers = 0;
  std::size_t running = 0;
  // Tasks waiting in every lane together.
  std::size_t waiting = 0;
  std::uint64_t nextId = 0;
  bool stopping = false;

  Lane& laneOf(std::size_t index) { return lanes[index < lanes.size() ? index : 0]; }

  bool idle() const { return running == 0 && tasks.empty() && waiting == 0; }

  // A task of the lane is done: the lane's longest-waiting task takes its place. Guarded by
  // mutex. The worker that calls this looks for work next, so nobody needs waking.
  void release(std::size_t index) {
    Lane& lane = laneOf(index);
    --lane.admitted;
    if (lane.waiting.empty()) return;
    tasks.push_back(std::move(lane.waiting.front()));
    lane.waiting.pop_front();
    --waiting;
    ++lane.admitted;
  }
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
    auto task = std::move(state->tasks.front().task);
    const std::size_t lane = state->tasks.front().lane;
    state->tasks.pop_front();
    ++state->running;
    lock.unlock();
    logger::Guarded("handlers: Task Panic", task);
    task = nullptr;  // Release what the task holds before counting it done.
    lock.lock();
    --state->running;
    state->release(lane);
    if (state->idle()) state->idleCv.notify_all();
  }
}

}  // namespace

TaskPool::TaskPool(TaskPoolLimits limits) : state_(std::make_shared<State>()) {
  if (limits.lanes.empty()) {
    // One lane that admits everything: the workers and the queue are the only bounds.
    limits.lanes.push_back({std::numeric_limits<std::size_t>::max(), 0});
  }
  state_->lanes.resize(limits.lanes.size());
  for (std::size_t i = 0; i < limits.lanes.size(); ++i) {
    state_->lanes[i].limits = {std::max<std::size_t>(limits.lanes[i].running, 1),
                               limits.lanes[i].waiting};
  }
  state_->limits = std::move(limits);
}

TaskPool::~TaskPool() {
  Stop();
}

void TaskPool::Stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->ready.notify_all();
}

bool TaskPool::Post(std::function<void()> task, std::size_t laneIndex) {
  std::unique_lock lock(state_->mutex);
  Lane& lane = state_->laneOf(laneIndex);
  const std::uint64_t id = state_->nextId++;
  if (lane.admitted >= lane.limits.running) {
    if (lane.waiting.size() >= lane.limits.waiting) return false;
    lane.waiting.push_back({std::move(task), laneIndex, id});
    ++state_->waiting;
    return true;
  }
  const std::size_t queued = state_->tasks.size();
  const bool needWorker = state_->idleWorkers <= queued;
  const bool canSpawn = state_->workers < state_->limits.maxWorkers;
  if (needWorker && !canSpawn && queued >= state_->limits.maxQueued) return false;
  state_->tasks.push_back({std::move(task), laneIndex, id});
  ++lane.admitted;
  if (!needWorker || !canSpawn) {
    state_->ready.notify_one();
    return true;
  }
  ++state_->workers;
  lock.unlock();
  try {
    // The worker counts in the group before its thread exists, until it has let go of the
    // pool's state and of the OpenSSL state that its tasks' transfers left on the thread.
    auto token = std::make_shared<tasks::TaskGroup::Token>();
    if (state_->limits.group) *token = state_->limits.group->Enter();
    std::function<void()> loop = [state = state_, token]() mutable {
      workerLoop(state);
      state.reset();
      OPENSSL_thread_stop();
      token->reset();
    };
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
    // Nobody would ever run it: take it back, unless a worker took it meanwhile.
    auto it = std::find_if(state_->tasks.begin(), state_->tasks.end(),
                           [id](const Queued& q) { return q.id == id; });
    if (it == state_->tasks.end()) return true;
    state_->tasks.erase(it);
    state_->release(laneIndex);
    if (state_->idle()) state_->idleCv.notify_all();
    return false;
  }
}

std::size_t TaskPool::Workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

std::size_t TaskPool::InFlight() const {
  std::lock_guard lock(state_->mutex);
  return state_->running + state_->tasks.size() + state_->waiting;
}

std::size_t TaskPool::Running(std::size_t lane) const {
  std::lock_guard lock(state_->mutex);
  return state_->laneOf(lane).admitted;
}

std::size_t TaskPool::Waiting(std::size_t lane) const {
  std::lock_guard lock(state_->mutex);
  return state_->laneOf(lane).waiting.size();
}

bool TaskPool::WaitIdle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->idleCv.wait_until(lock, deadline, [&] { return state_->idle(); });
}

}  // namespace vpnombrix::http
