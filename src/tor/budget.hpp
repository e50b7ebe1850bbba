#pragma once
// The memory that the local proxies' connections may hold at once for request and answer bodies.
// A connection takes what it is about to hold before it holds it, and gives it back when it lets
// go; what does not fit is refused, so that many large exchanges at once fail one by one instead
// of exhausting the address space of the process.

#include <atomic>
#include <cstdint>
#include <memory>

namespace vpnombrix::tor {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

  // Takes bytes when they fit beside what is taken; false (nothing taken) when not.
  bool Take(std::uint64_t bytes) {
    std::uint64_t used = used_.load();
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    std::uint64_t peak = peak_.load();
    while (used + bytes > peak && !peak_.compare_exchange_weak(peak, used + bytes)) {
    }
    return true;
  }
  void Give(std::uint64_t bytes) { used_.fetch_sub(bytes); }

  std::uint64_t Limit() const { return limit_; }
  std::uint64_t InUse() const { return used_.load(); }
  // The most ever taken at once.
  std::uint64_t Peak() const { return peak_.load(); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> peak_{0};
};

// What one holder has taken from a budget; given back when it ends.
class Reservation {
 public:
  explicit Reservation(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  ~Reservation() { Resize(0); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Holds bytes in all: takes the difference or gives it back. False when more does not fit;
  // what was held stays held.
  bool Resize(std::uint64_t bytes) {
    if (bytes > held_) {
      if (!budget_->Take(bytes - held_)) return false;
    } else {
      budget_->Give(held_ - bytes);
    }
    held_ = bytes;
    return true;
  }
  std::uint64_t Held() const { return held_; }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::uint64_t held_ = 0;
};

}  // namespace vpnombrix::tor
