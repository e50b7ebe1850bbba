#include "tasks/task_group.hpp"

#include "logger/panic.hpp"

namespace vpnombrix::tasks {

TaskGroup::~TaskGroup() {
  // Each thread left here has finished its task; the one running this cannot join itself.
  for (auto& [id, thread] : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void TaskGroup::Spawn(const char* panicMessage, std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // A long-running service keeps no ended thread (with its stack) waiting for the shutdown.
  joinFinished(lock);
  const std::uint64_t id = nextThread_++;
  auto slot = threads_.try_emplace(id).first;
  ++running_;
  try {
    slot->second = std::thread(
        [self = shared_from_this(), id, panicMessage, task = std::move(task)]() mutable {
          logger::Guarded(panicMessage, task);
          // Whatever the task captured goes before it counts out.
          task = nullptr;
          self->finished(id);
        });
  } catch (...) {
    threads_.erase(slot);
    if (--running_ == 0) changed_.notify_all();
    throw;
  }
}

void TaskGroup::finished(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  finished_.push_back(id);
  --running_;
  // Wakes a Wait to join it.
  changed_.notify_all();
}

void TaskGroup::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> ended;
  ended.reserve(finished_.size());
  for (auto id : finished_) {
    auto it = threads_.find(id);
    ended.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  joining_ += static_cast<int>(ended.size());
  lock.unlock();
  for (auto& thread : ended) thread.join();
  lock.lock();
  joining_ -= static_cast<int>(ended.size());
  if (joining_ == 0) changed_.notify_all();
}

bool TaskGroup::Wait(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto done = [&] { return running_ == 0 && joining_ == 0 && finished_.empty(); };
  while (changed_.wait_until(lock, deadline, [&] { return done() || !finished_.empty(); })) {
    if (done()) return true;
    joinFinished(lock);
  }
  // Past the deadline the threads that have ended are still joined; the others are given up.
  joinFinished(lock);
  return done();
}

}  // namespace vpnombrix::tasks
