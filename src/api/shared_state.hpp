#pragma once
// Process-wide values that request tasks share with the watcher tasks.

#include <mutex>
#include <optional>
#include <string>

namespace vpnombrix::api {

// The connection state last announced to the client ("connected", "disconnected", ...), or
// empty when nothing has been announced yet. Every access takes the lock, so the
// compare-and-clear of "/state" is one step against the watcher's writes.
class LastState {
 public:
  std::string Get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // When the stored state differs from seen, clears it and returns what it was; otherwise
  // leaves it and returns nothing.
  std::optional<std::string> ClearUnless(const std::string& seen) {
    std::lock_guard lock(mutex_);
    if (value_ == seen) return std::nullopt;
    std::string old = std::move(value_);
    value_.clear();
    return old;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

}  // namespace vpnombrix::api
