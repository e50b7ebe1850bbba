#pragma once
// The server address list of the last kill switch enable request: written by request tasks,
// read by the profile watcher when it blocks traffic again. Every access copies the whole list
// under the lock, so a reader never sees a list being replaced.

#include <mutex>
#include <string>
#include <vector>

namespace vpnombrix::killswitch {

class ServerList {
 public:
  void Set(std::vector<std::string> ips) {
    std::lock_guard lock(mutex_);
    ips_ = std::move(ips);
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mutex_);
    return ips_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ips_;
};

}  // namespace vpnombrix::killswitch
