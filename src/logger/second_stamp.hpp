#pragma once
// A line's time stamp made once per second and thread: the local-time conversion costs more
// than the rest of a short line. A change of the time zone shows from the next second on.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

namespace vpnombrix::logger {

// One per stamp format, kept thread_local where it is used (nothing to destroy: MinGW-w64 runs
// thread_local destructors after their storage is gone).
class SecondStamp {
 public:
  // Appends the stamp of time to line: the one kept for its second, else what make(line, time)
  // appends, which is kept for the rest of that second.
  template <class Make>
  void AppendTo(std::string& line, std::chrono::system_clock::time_point time, Make make) {
    const std::time_t second = std::chrono::system_clock::to_time_t(time);
    if (second == second_) {
      line.append(text_, length_);
      return;
    }
    const std::size_t start = line.size();
    make(line, time);
    const std::size_t made = line.size() - start;
    if (made > sizeof text_) return;  // Not kept: made again next time.
    std::copy_n(line.data() + start, made, text_);
    length_ = made;
    second_ = second;
  }

 private:
  std::time_t second_ = -1;
  char text_[64]{};
  std::size_t length_ = 0;
};

}  // namespace vpnombrix::logger
