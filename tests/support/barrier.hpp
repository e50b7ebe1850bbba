#pragma once
// A reusable barrier on a mutex and a condition variable, for tests that line threads up.
// std::barrier and std::latch wait on atomics, which MinGW's runtime builds on a wait table that
// was seen to hang under Wine; this one waits as every other wait of the program does.

#include <condition_variable>
#include <mutex>

namespace vpnombrix::testing {

class Barrier {
 public:
  explicit Barrier(int parties) : parties_(parties) {}
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  // Waits until all parties have arrived in this round; the barrier then serves the next round.
  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    const long round = round_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++round_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int parties_;
  int arrived_ = 0;
  long round_ = 0;
};

}  // namespace vpnombrix::testing
