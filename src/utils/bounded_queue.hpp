#pragma once
// A bounded queue between threads, blocking on both ends: Push waits while it is full, Pop while
// it is empty. Once closed, it holds nothing and drops what is pushed, so a producer never waits
// for a consumer that has gone.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace vpnombrix::utils {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  void Push(T item) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return;
    items_.push_back(std::move(item));
    ready_.notify_one();
  }

  // Waits for an item. Must not be called after Close.
  T Pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return item;
  }

  // Empties the queue and releases every waiting producer; later pushes are dropped.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    space_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vpnombrix::utils
