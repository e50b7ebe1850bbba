#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vpnombrix::utils {

// Counts the tasks an owner has started so that it can wait until every one has ended.
// A task must let go of everything it holds before it counts itself out: whoever waits then
// holds the last references, and nothing it owns is torn down later on a detached thread
// (possibly while the process is already exiting).
class TaskCount {
 public:
  void Begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void End() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  bool Wait(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, wait, [&] { return running_ == 0; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace vpnombrix::utils
