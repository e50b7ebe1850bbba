#pragma once
// Small helpers that the POSIX backend's files share: errno as an error code, and a write that
// goes on after short writes and interruptions. Internal to the backend.

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace vpnombrix::platform::posix {

inline std::error_code lastError() {
  return {errno, std::generic_category()};
}

// Writes all of data to fd.
inline std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vpnombrix::platform::posix
