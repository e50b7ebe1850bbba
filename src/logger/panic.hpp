#pragma once
// Failure handlers of tasks: a caught fault is logged at error level with a fixed message and
// the fields "stack" and "panic", and the task ends while the process goes on.

#include <exception>
#include <string>
#include <utility>

namespace vpnombrix::logger {

// Logs the fault held by failure under message, with "stack" and "panic".
void LogPanic(const std::string& message, std::exception_ptr failure);

// Runs fn under a failure handler that logs message on a fault. Returns false after a fault.
template <typename Fn>
bool Guarded(const std::string& message, Fn&& fn) noexcept {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (...) {
    LogPanic(message, std::current_exception());
    return false;
  }
}

}  // namespace vpnombrix::logger
