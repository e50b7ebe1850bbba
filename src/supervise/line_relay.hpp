#pragma once
// Hands the lines of a program's readers to their owner, one at a time and in order per reader,
// without a thread of its own: a reader that finds nobody handing lines on hands on its own line
// itself, and whatever the other reader queued meanwhile. So a line reaches its owner on the
// thread that read it, with no hand-over between threads; while one reader is busy handing lines
// on, the other queues up to a bound and then waits for room.
//
// The relay knows how many readers feed it. Each says when it has finished (Finish), which never
// waits; the relay is done once every reader has finished and every line has been handed on, so
// the end of one reader never cuts off what another still has to hand on. Once done, it lets go
// of the owner's callbacks. A callback that throws closes the relay: the failure goes to the
// fault handler, and later lines are dropped without waiting, so the readers go on draining
// their streams.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace vpnombrix::supervise {

class LineRelay {
 public:
  using OnLine = std::function<void(const std::string& line)>;
  // Called on the reader's thread with the callback's failure; must not throw.
  using OnFault = std::function<void(std::exception_ptr failure)>;

  LineRelay(std::size_t capacity, std::size_t readers)
      : capacity_(capacity == 0 ? 1 : capacity), readers_(readers) {}
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  // Sets where lines go; called once, before the first Push.
  void Start(OnLine onLine, OnFault onFault) {
    std::lock_guard lock(mutex_);
    callbacks_ = {std::move(onLine), std::move(onFault)};
  }

  // A reader's line: handed on now, or queued for the reader that is handing lines on (waiting
  // for room when that one is busy and the queue is full). Dropped once the relay is closed.
  void Push(std::string line) {
    Callbacks released;  // let go of after the lock (they may hold the relay's owner)
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || lines_.size() < capacity_; });
    if (closed_) return;
    lines_.push_back(std::move(line));
    relay(lock, released);
  }

  // One reader has finished and pushes nothing more.
  void Finish() {
    Callbacks released;
    std::lock_guard lock(mutex_);
    if (finished_ < readers_) ++finished_;
    if (!relaying_) settle(released);
  }

  // Waits until every reader has finished and every line has been handed on, or the relay has
  // been closed.
  void WaitDone() {
    std::unique_lock lock(mutex_);
    doneChanged_.wait(lock, [&] { return done_; });
  }

 private:
  // The owner's callbacks, which the relay lets go of once it is done: they may hold what holds
  // the relay.
  struct Callbacks {
    OnLine onLine;
    OnFault onFault;
  };

  // Hands on queued lines until none is left, unless another reader is doing so already.
  void relay(std::unique_lock<std::mutex>& lock, Callbacks& released) {
    if (relaying_) return;
    relaying_ = true;
    while (!closed_ && !lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      room_.notify_all();
      lock.unlock();
      try {
        callbacks_.onLine(line);
      } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        lock.lock();
        const OnFault onFault = callbacks_.onFault;
        relaying_ = false;
        closeLocked(released);
        lock.unlock();
        onFault(failure);
        lock.lock();
        return;
      }
      lock.lock();
    }
    relaying_ = false;
    settle(released);
  }

  // Marks the relay done when nothing is left to hand on, by anyone, and hands the callbacks
  // to released; under mutex_.
  void settle(Callbacks& released) {
    if (done_ || !(closed_ || (finished_ == readers_ && lines_.empty()))) return;
    done_ = true;
    released = std::move(callbacks_);
    doneChanged_.notify_all();
  }

  // Drops what is queued and every later line, releases a reader waiting for room, and makes
  // the relay done (once a callback in progress has returned).
  void closeLocked(Callbacks& released) {
    closed_ = true;
    lines_.clear();
    room_.notify_all();
    if (!relaying_) settle(released);
  }

  const std::size_t capacity_;
  const std::size_t readers_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable doneChanged_;
  std::deque<std::string> lines_;
  Callbacks callbacks_;
  std::size_t finished_ = 0;
  bool relaying_ = false;
  bool closed_ = false;
  bool done_ = false;
};

}  // namespace vpnombrix::supervise
