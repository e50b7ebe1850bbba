#pragma once
// A bounded queue between threads, blocking on both ends: Push waits while it is full, Next
// while it is empty. Once closed, it holds nothing and drops what is pushed, so a producer
// never waits for a consumer that has gone.
//
// The queue knows how many producers feed it. Each says when it has finished (Finish), which
// never waits, however full the queue is; Next gives nothing only once every producer has
// finished and everything they pushed has been taken. So the end of one producer never cuts
// off what another still has to push, in whatever order the waiting producers are woken.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vpnombrix::supervise {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity, std::size_t producers = 1)
      : capacity_(capacity == 0 ? 1 : capacity), producers_(producers) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  void Push(T item) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return;
    items_.push_back(std::move(item));
    ready_.notify_one();
  }

  // One producer has finished and pushes nothing more.
  void Finish() {
    std::lock_guard lock(mutex_);
    if (finished_ < producers_) ++finished_;
    // Only the consumer waits on ready_; it must look again when the last producer ends.
    ready_.notify_all();
  }

  // Waits for the next item; nothing once every producer has finished and the queue is empty,
  // or once the queue is closed.
  std::optional<T> Next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_ || finished_ == producers_; });
    if (items_.empty()) return std::nullopt;
    return take();
  }

  // Empties the queue and releases every waiting producer; later pushes are dropped.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    space_.notify_all();
    ready_.notify_all();
  }

 private:
  // The front item; under mutex_.
  T take() {
    T item = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  const std::size_t producers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<T> items_;
  std::size_t finished_ = 0;
  bool closed_ = false;
};

}  // namespace vpnombrix::supervise
